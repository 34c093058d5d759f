-- Special arrears (specialarrears) and the kinds of arrears (arrearstype).
--
-- specialarrears: every row of an arrear (the issuing row, payments,
-- write-offs and reversals) shares its account and arrears number; the
-- arrear's balance is the sum of their amounts. Rows are only inserted.
-- The readers refuse a NULL in the columns below that are NOT NULL;
-- serialnumber and mgmtfeeable have defaults because the import leaves them
-- out. Money in major units of the portal's currency.
CREATE TABLE IF NOT EXISTS specialarrears (
  uniq BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  portal VARCHAR(64) NOT NULL,
  account VARCHAR(64) NOT NULL,
  serialnumber VARCHAR(64) NOT NULL DEFAULT '',
  arrearsid BIGINT NOT NULL,
  created DATETIME NULL,
  `transaction` BIGINT NOT NULL,
  arrearstype VARCHAR(64) NOT NULL,
  payplan VARCHAR(64) NOT NULL,
  amount DECIMAL(14,2) NOT NULL,
  comment TEXT NULL,
  lastmod DATETIME NULL,
  login VARCHAR(64) NOT NULL,
  startdate DATETIME NULL,
  interestcharged DATETIME NULL,
  mgmtfeeable TINYINT(1) NOT NULL DEFAULT 0,
  -- an account's arrears and one arrear's rows (the sums, the next number),
  -- the rows of a transaction, the listing by type
  KEY specialarrears_portal_account_id (portal, account, arrearsid),
  KEY specialarrears_account_id (account, arrearsid),
  KEY specialarrears_transaction (`transaction`),
  KEY specialarrears_portal_type (portal, arrearstype, startdate)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- arrearstype: maintained outside the service, only read here. portal "%"
-- names a type of every portal. selectable may be NULL in the shared
-- database; such a row is left out of the lists.
CREATE TABLE IF NOT EXISTS arrearstype (
  uniq BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  portal VARCHAR(64) NOT NULL DEFAULT '',
  arrearstype VARCHAR(64) NOT NULL DEFAULT '',
  description TEXT NULL,
  coa VARCHAR(32) NULL,
  lastmod DATETIME NULL,
  selectable TINYINT(1) NULL DEFAULT 1,
  KEY arrearstype_portal_coa (portal, coa)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
