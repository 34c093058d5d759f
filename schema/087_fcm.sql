-- Push notifications: the devices registered per customer (portal and customer
-- by their uniq numbers) and the queue of push messages. A device ID belongs
-- to one customer at most. A message is queued "SEND", picked up "SENDING"
-- by the one push task and left "SENT", "ERROR" or "INVALID"; rows are never
-- deleted.
CREATE TABLE IF NOT EXISTS fcmdevice (
  uniq BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  portalID BIGINT NOT NULL,
  accountID BIGINT NOT NULL,
  fcmid VARCHAR(255) NOT NULL,
  KEY fcmdevice_fcmid (fcmid),
  KEY fcmdevice_customer (portalID, accountID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS cloudmessage (
  uniq BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  portalID BIGINT NOT NULL,
  accountID BIGINT NOT NULL,
  action VARCHAR(16) COLLATE utf8mb4_bin NOT NULL DEFAULT 'SEND',
  apiid VARCHAR(36) NOT NULL DEFAULT '',
  created DATETIME NULL,
  title TEXT NOT NULL,
  body TEXT NOT NULL,
  lastmod DATETIME NULL,
  `transaction` BIGINT NOT NULL DEFAULT 0,
  priority VARCHAR(16) NOT NULL DEFAULT 'normal',
  KEY cloudmessage_action (action)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
