-- Currency wallets: a stored balance per portal and account (a cache of the
-- sum of its movements) and the movements themselves. Money in major units
-- of the portal's currency.
CREATE TABLE IF NOT EXISTS wallet (
  uniq BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  portal VARCHAR(64) NOT NULL DEFAULT '',
  wallet VARCHAR(64) NOT NULL DEFAULT '',
  balance DECIMAL(14,2) NULL DEFAULT 0,
  lastmod DATETIME NULL DEFAULT CURRENT_TIMESTAMP,
  KEY wallet_portal_wallet (portal, wallet),
  KEY wallet_portal_balance (portal, balance)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS walltrans (
  uniq BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  portal VARCHAR(64) NOT NULL DEFAULT '',
  wallet VARCHAR(64) NOT NULL DEFAULT '',
  target VARCHAR(64) NOT NULL DEFAULT '',
  login VARCHAR(64) NOT NULL DEFAULT '',
  created DATETIME NULL,
  type VARCHAR(32) NOT NULL DEFAULT '',
  ccnum VARCHAR(64) NULL,
  source VARCHAR(64) NOT NULL DEFAULT '',
  status VARCHAR(32) NOT NULL DEFAULT '',
  `transaction` BIGINT NOT NULL DEFAULT 0,
  authcode VARCHAR(64) NOT NULL DEFAULT '',
  amount DECIMAL(14,2) NULL DEFAULT 0,
  description TEXT NOT NULL DEFAULT '',
  lastmod DATETIME NULL,
  -- a wallet's movements (sums, as-of sums); the movements of one transaction
  KEY walltrans_portal_wallet_created (portal, wallet, created),
  KEY walltrans_transaction (`transaction`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
