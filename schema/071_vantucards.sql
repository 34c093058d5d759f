-- vantucards: prepaid value cards, made in batches by a component outside the
-- service (created here for local runs and tests). The service verifies and
-- activates them; it never creates a card or changes its value.
CREATE TABLE IF NOT EXISTS vantucards (
  uniq BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  portal VARCHAR(64) NOT NULL,
  batch BIGINT NOT NULL DEFAULT 0,
  coupon VARCHAR(128) NOT NULL DEFAULT '',
  value DECIMAL(14,2) NOT NULL DEFAULT 0,
  activatedby VARCHAR(64) NOT NULL DEFAULT '',
  soldto VARCHAR(64) NOT NULL DEFAULT '',
  usedbyaccount VARCHAR(64) NOT NULL DEFAULT '',
  remainingvalue DECIMAL(14,2) NULL,
  created DATETIME NULL,
  activated TINYINT(1) NOT NULL DEFAULT 0,
  activatedate DATETIME NULL,
  redeemed DATETIME NULL,
  expires DATETIME NULL,
  lastmod DATETIME NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  `transaction` BIGINT NOT NULL DEFAULT 0,
  createdby VARCHAR(64) NOT NULL DEFAULT '',
  KEY vantucards_portal_batch (portal, batch)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
