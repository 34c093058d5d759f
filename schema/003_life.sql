-- Audit notes ("life notes"): one row per change to a customer, location,
-- meter, tariff, system user or transaction. Written only, never changed.
CREATE TABLE IF NOT EXISTS life (
  uniq BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  portal VARCHAR(64) NOT NULL,
  login VARCHAR(64) NOT NULL DEFAULT '',
  account VARCHAR(64) NOT NULL DEFAULT '',
  locid VARCHAR(64) NOT NULL DEFAULT '',
  serialnumber VARCHAR(64) NOT NULL DEFAULT '',
  created DATETIME NOT NULL,
  lifeevent VARCHAR(64) NOT NULL DEFAULT '',
  description TEXT NOT NULL,
  lastmod DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  KEY life_portal_account (portal, account),
  KEY life_portal_serialnumber (portal, serialnumber),
  KEY life_portal_locid (portal, locid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
