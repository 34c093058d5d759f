-- Unit wallets: a stored balance in kWh per portal, account and units name
-- (a cache of the sum of its movements), and the movements themselves.
-- Energy is kept as DOUBLE: a kWh figure is stored and summed with all its
-- decimals, never rounded to a fixed scale.
CREATE TABLE IF NOT EXISTS unitwallet (
  uniq BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  portal VARCHAR(64) NOT NULL DEFAULT '',
  account VARCHAR(64) NOT NULL DEFAULT '',
  units VARCHAR(32) NOT NULL DEFAULT 'kWh',
  balance DOUBLE NULL DEFAULT 0,
  lastmod DATETIME NULL,
  KEY unitwallet_portal_account_units (portal, account, units)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS unitwalltrans (
  uniq BIGINT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY,
  portal VARCHAR(64) NOT NULL DEFAULT '',
  account VARCHAR(64) NOT NULL DEFAULT '',
  target VARCHAR(64) NOT NULL DEFAULT '',
  login VARCHAR(64) NOT NULL DEFAULT '',
  type VARCHAR(32) NOT NULL DEFAULT '',
  `transaction` VARCHAR(32) NOT NULL DEFAULT '',
  amount DOUBLE NOT NULL DEFAULT 0,
  units VARCHAR(32) NOT NULL DEFAULT 'kWh',
  description TEXT NULL,
  created DATETIME NULL,
  lastmod DATETIME NULL,
  -- a customer's movements newest first; the movements of one transaction
  KEY unitwalltrans_portal_account_created (portal, account, created),
  KEY unitwalltrans_portal_units_account (portal, units, account),
  KEY unitwalltrans_transaction (`transaction`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
