-- Vendor groups (cashiers of a portal who sell on credit or from prepaid
-- funds) and their balance rows.
--
-- vendors: one row per group, addressed by (portal, vendornumber). The columns
-- that the reader refuses as NULL are NOT NULL with a default.
CREATE TABLE IF NOT EXISTS vendors (
  uniq INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  portal VARCHAR(64) NOT NULL,
  vendornumber VARCHAR(64) NOT NULL DEFAULT '',
  parentvendor VARCHAR(64) NULL,
  vendorname VARCHAR(255) NOT NULL DEFAULT '',
  contact VARCHAR(255) NULL,
  vendmode VARCHAR(16) NOT NULL DEFAULT 'Credit',
  deposit DECIMAL(14,2) NOT NULL DEFAULT 0,
  vendorlimit DECIMAL(14,2) NOT NULL DEFAULT 0,
  overage DECIMAL(14,2) NOT NULL DEFAULT 0,
  percentagefee DOUBLE NULL,
  addtransfee DOUBLE NULL,
  tax DOUBLE NULL,
  transfeedesc VARCHAR(255) NULL,
  comments TEXT NULL,
  lastmod DATETIME NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  selfclearbalance TINYINT(1) NOT NULL DEFAULT 0,
  receiptcomment TEXT NULL,
  vendoraddress1 VARCHAR(255) NULL,
  vendoraddress2 VARCHAR(255) NULL,
  vendoraddress3 VARCHAR(255) NULL,
  vendorcity VARCHAR(128) NULL,
  vendorstate VARCHAR(128) NULL,
  vendorpostal VARCHAR(32) NULL,
  email VARCHAR(255) NULL,
  phone VARCHAR(32) NULL,
  sms1 VARCHAR(32) NULL,
  active TINYINT(1) NOT NULL DEFAULT 1,
  loclat VARCHAR(32) NULL,
  loclong VARCHAR(32) NULL,
  `external` TINYINT(1) NOT NULL DEFAULT 0,
  UNIQUE KEY vendors_portal_number (portal, vendornumber)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- vendorbalance: one row per cashier of a "Credit" group (login = the
-- cashier), one row per "PrePaid" group (login '*'). Balances are in major
-- units of the portal's currency. No unique key: a "Credit" cashier's row is
-- found by (portal, login), a group row by (portal, '*', vendornumber).
CREATE TABLE IF NOT EXISTS vendorbalance (
  uniq INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  portal VARCHAR(64) NOT NULL,
  login VARCHAR(64) NOT NULL,
  vendorbalance DECIMAL(14,2) NOT NULL DEFAULT 0,
  batchnum BIGINT NOT NULL DEFAULT 0,
  vendornumber VARCHAR(64) NOT NULL DEFAULT '',
  batchclosed DATETIME NULL,
  KEY vendorbalance_portal_login (portal, login),
  KEY vendorbalance_portal_number (portal, vendornumber, login)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
