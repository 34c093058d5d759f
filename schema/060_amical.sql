-- AMI calendar (maintained outside the service, read only): one row per
-- portal and date on which a rule applies; mode 'NO DISCONNECTS' makes the
-- date a day without disconnections for the portal.
CREATE TABLE IF NOT EXISTS amical (
  uniq BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  portal VARCHAR(64) NOT NULL DEFAULT '',
  date DATE NULL,
  mode VARCHAR(32) NOT NULL DEFAULT '',
  KEY amical_portal_date (portal, date)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
