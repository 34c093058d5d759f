-- Several service instances may share one database (or a Galera cluster).
--
-- A queued message is claimed by one instance at a time: the claim update
-- marks the row "SENDING" (the word other components read) and stamps it
-- with the claim's token (the instance's id and a claim number) and the end
-- of its lease. A row still "SENDING" once its lease has ended belongs to an
-- instance that stopped or died, and is claimed again by another. The token
-- stays on the row after the outcome, so an operator sees who sent it.
-- Lease ends are UTC (UTC_TIMESTAMP), whatever the sessions' time zone.
ALTER TABLE sms
  ADD COLUMN IF NOT EXISTS claimed_by VARCHAR(255) NOT NULL DEFAULT '',
  ADD COLUMN IF NOT EXISTS claim_until DATETIME(6) NULL;
CREATE INDEX IF NOT EXISTS sms_claim ON sms (claimed_by);

-- data_sent: the message's text went out to the SMTP server under the
-- current claim; a claim taken over from a dead instance then records the
-- message as sent instead of sending it a second time.
ALTER TABLE email
  ADD COLUMN IF NOT EXISTS claimed_by VARCHAR(255) NOT NULL DEFAULT '',
  ADD COLUMN IF NOT EXISTS claim_until DATETIME(6) NULL,
  ADD COLUMN IF NOT EXISTS data_sent TINYINT NOT NULL DEFAULT 0;
CREATE INDEX IF NOT EXISTS email_claim ON email (claimed_by);

ALTER TABLE cloudmessage
  ADD COLUMN IF NOT EXISTS claimed_by VARCHAR(255) NOT NULL DEFAULT '',
  ADD COLUMN IF NOT EXISTS claim_until DATETIME(6) NULL;
CREATE INDEX IF NOT EXISTS cloudmessage_claim ON cloudmessage (claimed_by);

-- One row per periodic pass (and per one-off job that one instance runs for
-- all): who runs it now (holder, until the lease ends; renewed while the pass
-- runs), and when the next pass is due in any instance (next_run). A lease
-- whose end has passed belongs to a dead instance and is taken over.
CREATE TABLE IF NOT EXISTS service_leases (
  name VARCHAR(64) NOT NULL PRIMARY KEY,
  holder VARCHAR(255) NOT NULL DEFAULT '',
  until DATETIME(6) NOT NULL DEFAULT '1970-01-01 00:00:00',
  next_run DATETIME(6) NOT NULL DEFAULT '1970-01-01 00:00:00',
  taken DATETIME(6) NULL,
  last_holder VARCHAR(255) NOT NULL DEFAULT ''
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
