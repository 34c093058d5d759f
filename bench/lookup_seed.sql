-- Rows of the lookup benchmarks (get-meter, get-customer): three portals,
-- 100,000 customers of the portal "bench" each with one meter at one
-- location, a few hundred meters and customers of the other portals, and a
-- handful of active system users per portal. The caller of the benchmark is
-- "benchapi" of "bench", authenticated by its API token. Neither lookup route
-- checks a permission, so the caller is granted none beyond a viewing one.
-- Needs the sequence engine (seq_1_to_N).
INSERT INTO portals (portal, portalname, header, subheader, footer, welcomepage, theme,
  group1name, group2name, group3name, group4name, group5name, group6name,
  color1a, color2a, color1b, color2b, vcname, created, lastmod,
  mnytext, mnysymbol, mnyplace, premnysymbol, postmnysymbol, contact,
  defaultsgc, stsmode, taxperc, payinfomodule, receiptmodule, receiptheader, dailyinterest, taxabbrev)
SELECT p.portal, CONCAT('Utility ', p.portal), 'Header', 'Prepaid electricity', '', '', 'default',
  'Residential', 'Commercial', NULL, NULL, NULL, 'Connection',
  '#004080', '#ffffff', '#e0e0e0', '#000000', 'Vantu Card', NOW(), NOW(),
  'USD', '$', 'pre', '$', NULL, 'support@example.com',
  '600123', 'STS', 15, 'default', 'default', 'Receipt', 0, 'VAT'
FROM (SELECT 'bench' AS portal UNION ALL SELECT 'bench2' UNION ALL SELECT 'bench3') AS p;

INSERT INTO perms (cat, subcat, perm, description, longdesc, active) VALUES
  ('customers', 'view', 'viewunit', 'View customer units', 'View the unit balances of customers', 1),
  ('users', 'admin', 'sysadduser', 'Add system users', 'Create users and read or issue API tokens', 1);

-- Staff of every portal (login staffN, password and token derived from the
-- number) and the benchmark's API caller.
INSERT INTO systemusers (portal, login, passwd, token, name, systemrole, seclevel, active, created,
  editdata, vendor, vendornumber, vendorlimit, speciallimit, fromip, stationidlist)
SELECT p.portal, CONCAT('staff', s.seq), SHA1(CONCAT('pw-', p.portal, s.seq)),
  CONCAT('tok-', p.portal, '-', s.seq), CONCAT('Staff member ', s.seq), 'Operator', 30, 1, NOW(),
  0, 0, '', 0, 0, '', '*'
FROM (SELECT 'bench' AS portal UNION ALL SELECT 'bench2' UNION ALL SELECT 'bench3') AS p
JOIN seq_1_to_8 AS s;
INSERT INTO systemusers (portal, login, passwd, token, name, systemrole, seclevel, active, created,
  editdata, vendor, vendornumber, vendorlimit, speciallimit, fromip, stationidlist)
VALUES ('bench', 'benchapi', SHA1('bench-api-password'), 'b3nch-4p1-70k3n-0000-000000000001',
  'Benchmark API caller', 'SysAdmin', 70, 1, NOW(), 0, 0, '', 0, 0, '', '*');
INSERT INTO userperms (portal, login, perm)
SELECT p.portal, CONCAT('staff', s.seq), 'viewunit'
FROM (SELECT 'bench' AS portal UNION ALL SELECT 'bench2' UNION ALL SELECT 'bench3') AS p
JOIN seq_1_to_8 AS s;
INSERT INTO userperms (portal, login, perm) VALUES ('bench', 'benchapi', 'viewunit');

-- Customers A000001..A100000 of "bench"; 500 more in each other portal.
INSERT INTO customers (account, contract, portal, passwd, name, lastname, firstname, phone1, sms1,
  email1, address1, city, state, postalcode, seclevel, group1, fromip, created, lastmod,
  notifydays, emailnotify, smsnotify, fcmnotify, defaultlang)
SELECT CONCAT('A', LPAD(seq, 6, '0')), CONCAT('C-', seq), 'bench', '',
  CONCAT('Customer ', seq), CONCAT('Last', seq), CONCAT('First', seq),
  CONCAT('+1202', LPAD(seq, 7, '0')), CONCAT('+1202', LPAD(seq, 7, '0')),
  CONCAT('customer', seq, '@example.com'), CONCAT(seq, ' Main Street'), 'Springfield', 'IL', '62701',
  0, IF(seq % 5 = 0, 'Commercial', 'Residential'), '', NOW() - INTERVAL seq MINUTE, NOW(),
  3, seq % 2, 1, 0, 'en'
FROM seq_1_to_100000;
INSERT INTO customers (account, contract, portal, passwd, name, phone1, sms1, email1, seclevel,
  group1, fromip, created, lastmod, emailnotify, smsnotify, fcmnotify, defaultlang)
SELECT CONCAT('A', LPAD(s.seq, 6, '0')), CONCAT('C-', s.seq), p.portal, '', CONCAT('Customer ', s.seq),
  '', '', '', 0, 'Residential', '', NOW(), NOW(), 0, 0, 0, 'en'
FROM (SELECT 'bench2' AS portal UNION ALL SELECT 'bench3') AS p JOIN seq_1_to_500 AS s;

-- Meters BM000001..BM100000 of "bench", one per customer and location;
-- 500 more (other serial numbers) in each other portal.
INSERT INTO meters (portal, locid, account, id, serialnumber, name, com, tariff, subtariff, sgc,
  meterstate, units, factor, phases, ststi, stskeyrev, stsexpnum, created, lastmod, lastread,
  sumforwardactive, amiwallet)
SELECT 'bench', CONCAT('L', LPAD(seq, 6, '0')), CONCAT('A', LPAD(seq, 6, '0')),
  CONCAT('BM', LPAD(seq, 6, '0')), CONCAT('BM', LPAD(seq, 6, '0')), CONCAT('Meter ', seq),
  IF(seq % 10 = 0, 'MultiSpeak', 'none'), IF(seq % 5 = 0, 'Commercial', 'Residential'), 'PrePaid',
  '600123', 'CONNECTED', 'kWh', 1, IF(seq % 5 = 0, 3, 1), '01', 1, 255,
  NOW() - INTERVAL seq MINUTE, NOW(), NOW() - INTERVAL (seq % 900) SECOND, 1000000 + seq, 'units'
FROM seq_1_to_100000;
INSERT INTO meters (portal, locid, account, id, serialnumber, name, com, subtariff, sgc, meterstate,
  created, amiwallet)
SELECT p.portal, 'unassigned', 'unassigned', CONCAT(p.prefix, LPAD(s.seq, 6, '0')),
  CONCAT(p.prefix, LPAD(s.seq, 6, '0')), '', 'none', 'PrePaid', '600123', 'UNKNOWN', NOW(), 'units'
FROM (SELECT 'bench2' AS portal, 'XM' AS prefix UNION ALL SELECT 'bench3', 'YM') AS p
JOIN seq_1_to_500 AS s;
