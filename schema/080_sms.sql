-- Outgoing SMS queue: one row per message. A row is queued "SEND", picked up
-- ("SENDING") by the one SMS task and left "SENT", "ERRORWITHRETRY" (due again
-- once lastmod is sms_retry_window minutes old) or "INVALID". The insert
-- leaves momsgid, text, lastmod and error_count to their defaults; rows are
-- never deleted.
CREATE TABLE IF NOT EXISTS sms (
  uniq BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  portal VARCHAR(64) NOT NULL DEFAULT '',
  account VARCHAR(64) NOT NULL DEFAULT '',
  serialnumber VARCHAR(64) NOT NULL DEFAULT '',
  action VARCHAR(16) COLLATE utf8mb4_bin NOT NULL DEFAULT 'SEND',  -- words compared exactly
  apiid VARCHAR(255) NOT NULL DEFAULT '',
  fromnum VARCHAR(64) NOT NULL DEFAULT '',
  tonum VARCHAR(64) NOT NULL DEFAULT '',
  created DATETIME NULL,
  momsgid TEXT NOT NULL DEFAULT '',
  text TEXT NOT NULL DEFAULT '',
  reply TEXT NOT NULL DEFAULT '',
  transaction VARCHAR(64) NOT NULL DEFAULT '',
  login VARCHAR(64) NOT NULL DEFAULT '',
  coupon VARCHAR(64) NOT NULL DEFAULT '',
  type VARCHAR(16) NOT NULL DEFAULT '',
  lastmod DATETIME NULL,
  error_count TINYINT NOT NULL DEFAULT 0,
  KEY sms_pickup (portal, action, lastmod)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
