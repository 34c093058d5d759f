-- Sample customers, locations and meters of the "demo" portal: two linked
-- customers with their locations and meters, and one spare meter.
INSERT INTO customers (account, contract, portal, passwd, name, lastname, firstname, phone1, phone2, sms1, sms2,
  email1, email2, address1, address2, city, state, postalcode, seclevel, group1, fromip, created, lastmod,
  notifydays, emailnotify, smsnotify, fcmnotify, defaultlang)
SELECT '100001', 'C-1001', 'demo', '', 'Ada Lovelace', 'Lovelace', 'Ada', '+12025550101', '', '+12025550101', '',
  'ada@demo.example', '', '12 Harbour Road', '', 'Springfield', 'IL', '62701', 0, 'Residential', '', NOW(), NOW(),
  3, 1, 1, 0, 'en'
FROM DUAL WHERE NOT EXISTS (SELECT 1 FROM customers WHERE portal = 'demo' AND account = '100001');

INSERT INTO customers (account, contract, portal, passwd, name, lastname, firstname, phone1, phone2, sms1, sms2,
  email1, email2, address1, address2, city, state, postalcode, seclevel, group1, fromip, created, lastmod,
  notifydays, emailnotify, smsnotify, fcmnotify, defaultlang)
SELECT '100002', 'C-1002', 'demo', '', 'Grace Hopper', 'Hopper', 'Grace', '+12025550102', '', '+12025550102', '',
  'grace@demo.example', '', '7 Mill Lane', 'Unit 2', 'Springfield', 'IL', '62702', 0, 'Commercial', '', NOW(),
  NOW(), 3, 0, 1, 0, 'en'
FROM DUAL WHERE NOT EXISTS (SELECT 1 FROM customers WHERE portal = 'demo' AND account = '100002');

INSERT INTO locations (portal, locid, serialnumber, account, locname, locaddress1, loccity, locstate, loczip,
  loclat, loclong, meterinstalled, created, lastmod, tariff, subtariff)
SELECT 'demo', 'LOC-0001', 'SN-1001', '100001', '12 Harbour Road', '12 Harbour Road', 'Springfield', 'IL', '62701',
  '39.7817', '-89.6501', '2021-03-01 09:00:00', NOW(), NOW(), 'Residential', 'PrePaid'
FROM DUAL WHERE NOT EXISTS (SELECT 1 FROM locations WHERE portal = 'demo' AND locid = 'LOC-0001');

INSERT INTO locations (portal, locid, serialnumber, account, locname, locaddress1, loccity, locstate, loczip,
  loclat, loclong, meterinstalled, created, lastmod, tariff, subtariff)
SELECT 'demo', 'LOC-0002', 'SN-1002', '100002', '7 Mill Lane', '7 Mill Lane', 'Springfield', 'IL', '62702',
  '39.7990', '-89.6440', '2021-04-15 14:30:00', NOW(), NOW(), 'Commercial', 'PrePaid'
FROM DUAL WHERE NOT EXISTS (SELECT 1 FROM locations WHERE portal = 'demo' AND locid = 'LOC-0002');

INSERT INTO meters (portal, locid, account, id, serialnumber, name, com, tariff, subtariff, sgc, meterstate,
  units, factor, phases, ststi, stskeyrev, stsexpnum, created, lastmod, amiwallet)
SELECT 'demo', 'LOC-0001', '100001', 'SN-1001', 'SN-1001', 'Harbour Road', 'none', 'Residential', 'PrePaid',
  '600123', 'CONNECTED', 'kWh', 1, 1, '01', 1, 255, NOW(), NOW(), 'units'
FROM DUAL WHERE NOT EXISTS (SELECT 1 FROM meters WHERE serialnumber = 'SN-1001');

INSERT INTO meters (portal, locid, account, id, serialnumber, name, com, tariff, subtariff, sgc, meterstate,
  units, factor, phases, ststi, stskeyrev, stsexpnum, created, lastmod, amiwallet)
SELECT 'demo', 'LOC-0002', '100002', 'SN-1002', 'SN-1002', 'Mill Lane', 'none', 'Commercial', 'PrePaid',
  '600123', 'CONNECTED', 'kWh', 1, 3, '01', 1, 255, NOW(), NOW(), 'currency'
FROM DUAL WHERE NOT EXISTS (SELECT 1 FROM meters WHERE serialnumber = 'SN-1002');

INSERT INTO meters (portal, locid, account, id, serialnumber, name, com, tariff, subtariff, sgc, meterstate,
  units, factor, phases, ststi, stskeyrev, stsexpnum, created, lastmod, amiwallet)
SELECT 'demo', 'unassigned', 'unassigned', 'SN-1003', 'SN-1003', 'Spare', 'none', NULL, 'PrePaid',
  '600123', 'DISCONNECTED', 'kWh', 1, 1, '01', 1, 255, NOW(), NULL, 'units'
FROM DUAL WHERE NOT EXISTS (SELECT 1 FROM meters WHERE serialnumber = 'SN-1003');

INSERT INTO unitwalltrans (portal, account, login, type, `transaction`, amount, units, description, created, lastmod)
SELECT 'demo', '100001', 'system', 'ADJ', '', 50, 'kWh', 'Opening balance', NOW(), NOW()
FROM DUAL WHERE NOT EXISTS (SELECT 1 FROM unitwalltrans WHERE portal = 'demo' AND account = '100001');
