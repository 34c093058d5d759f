-- Permission definitions and the administrator of the sample tenant "demo".
-- Log in as admin / demo-admin (basic credentials) or with the API token:
--   Authorization: token admin:11111111-2222-4333-8444-555555555555
INSERT INTO perms (cat, subcat, perm, description, longdesc, active) VALUES
  ('users', 'self', 'config', 'Change own profile', 'Change your own user information and permissions', 1),
  ('users', 'self', 'passwd', 'Change own password', 'Change your own password', 1),
  ('users', 'admin', 'sysadduser', 'Add system users', 'Create users and read or issue API tokens of other users', 1),
  ('users', 'vendor', 'vendadduse', 'Add vendor users', 'Create users of your own vendor group', 1),
  ('users', 'admin', 'mgvendor', 'Manage users', 'Change information, permissions and passwords of other users', 1),
  ('users', 'vendor', 'selfmgvend', 'Manage vendor users', 'Change users of your own vendor group', 1),
  ('customers', 'view', 'viewunit', 'View customer units', 'View the unit balances of customers', 1),
  ('import', 'bulk', 'trinity', 'Bulk import', 'Import customers, locations and meters from files', 1),
  ('cards', 'prepaid', 'vcactivate', 'Prepaid cards', 'Verify, activate and generate prepaid cards', 1),
  ('transactions', 'report', 'transdump', 'Transaction dump', 'Download the daily transaction dump', 1),
  ('transactions', 'adjust', 'bulkadj', 'Wallet adjustments', 'Upload wallet adjustment files', 1)
ON DUPLICATE KEY UPDATE active = 1;

INSERT INTO systemusers (portal, login, passwd, token, name, systemrole, seclevel, active, created, editdata,
  vendor, vendornumber, vendorlimit, speciallimit, fromip, email, stationidlist)
SELECT 'demo', 'admin', SHA1('demo-admin'), '11111111-2222-4333-8444-555555555555', 'Demo Administrator',
  'SysAdmin', 70, 1, NOW(), 0, 0, '', 0, 0, '', 'admin@demo.example', '*'
FROM DUAL WHERE NOT EXISTS (SELECT 1 FROM systemusers WHERE portal = 'demo' AND login = 'admin');

INSERT IGNORE INTO userperms (portal, login, perm)
SELECT 'demo', 'admin', perm FROM perms WHERE active = 1;
