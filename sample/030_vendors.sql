-- Vendor groups of the sample tenant "demo": the utility's own staff (users
-- without a vendor number belong here), one credit group and one prepaid one.
INSERT INTO vendors (portal, vendornumber, vendorname, contact, vendmode, deposit, vendorlimit, overage,
  percentagefee, selfclearbalance, receiptcomment, vendorcity, email, phone, active, `external`)
SELECT v.portal, v.num, v.name, v.contact, v.mode, 0, v.lim, 0, v.fee, 0, v.receipt, 'Springfield', v.email,
  v.phone, 1, 0
FROM (
  SELECT 'demo' AS portal, '' AS num, 'Demo Utility office' AS name, 'Front desk' AS contact,
    'Credit' AS mode, 0 AS lim, NULL AS fee, 'Thank you' AS receipt, 'office@demo.example' AS email,
    '+12025550100' AS phone
  UNION ALL SELECT 'demo', 'V001', 'Corner Shop', 'Sam Seller', 'Credit', 5000, 2.5, 'Corner Shop thanks you',
    'shop@demo.example', '+12025550110'
  UNION ALL SELECT 'demo', 'V002', 'Kiosk Prepaid', 'Pat Kiosk', 'PrePaid', 0, NULL, 'Kiosk receipt',
    'kiosk@demo.example', '+12025550120'
) AS v
WHERE NOT EXISTS (SELECT 1 FROM vendors x WHERE x.portal = v.portal AND x.vendornumber = v.num);

INSERT INTO vendorbalance (portal, login, vendorbalance, batchnum, vendornumber)
SELECT 'demo', 'admin', 0, 0, ''
FROM DUAL WHERE NOT EXISTS (SELECT 1 FROM vendorbalance WHERE portal = 'demo' AND login = 'admin');
