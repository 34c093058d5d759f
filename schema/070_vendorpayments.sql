-- vendorpayments: money received from a vendor group (type "payment") or
-- handed back (type "return", negative amount), one row per balance row and
-- batch. A second payment of the same kind into the same batch adds to its
-- row (the unique key below).
CREATE TABLE IF NOT EXISTS vendorpayments (
  uniq INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  portal VARCHAR(64) NOT NULL,
  login VARCHAR(64) NOT NULL DEFAULT '',
  vendornumber VARCHAR(64) NOT NULL DEFAULT '',
  vendorlogin VARCHAR(64) NOT NULL DEFAULT '',
  amount DECIMAL(14,2) NOT NULL DEFAULT 0,
  comments TEXT NULL,
  fromip VARCHAR(64) NOT NULL DEFAULT '',
  created DATETIME NULL,
  lastmod DATETIME NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  batch BIGINT NOT NULL DEFAULT 0,
  type VARCHAR(16) NOT NULL DEFAULT '',
  UNIQUE KEY vendorpayments_batch (portal, vendornumber, vendorlogin, batch, type)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
