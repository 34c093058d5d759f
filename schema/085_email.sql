-- Outgoing e-mail queue: the send route inserts a "SEND" row; the delivery
-- task of the row's portal marks it "SENDING", then "SENT", "ERRORWITHRETRY"
-- (retrycount raised, tried again) or "ERROR" (retrycount raised, final).
-- Rows are never deleted by the service.
CREATE TABLE IF NOT EXISTS email (
  uniq BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  created DATETIME(6) NULL,
  portal VARCHAR(64) NOT NULL DEFAULT '',
  status VARCHAR(16) NOT NULL DEFAULT 'SEND',
  login VARCHAR(64) NOT NULL DEFAULT '',
  account VARCHAR(255) NOT NULL DEFAULT '',
  email VARCHAR(320) NOT NULL DEFAULT '',
  subject TEXT NOT NULL,
  body MEDIUMTEXT NOT NULL,
  retrycount BIGINT NOT NULL DEFAULT 0,
  -- the pick-up of one portal's waiting rows, oldest first
  KEY email_portal_status_created (portal, status, created)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
