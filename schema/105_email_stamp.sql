-- The identity of an e-mail's message: its Message-ID and Date, fixed at its
-- first attempt (stored under the claim before the text goes out) and sent
-- unchanged on every later attempt, by whichever instance makes it. A
-- message handed to a server again after a lost answer is then the same
-- message, which readers and stores fold into one. message_date is UTC
-- (whole seconds), whatever the sessions' time zone. NULL: no attempt yet,
-- as on every row that other components queue (they need not name the
-- columns).
ALTER TABLE email
  ADD COLUMN IF NOT EXISTS message_id VARCHAR(320) NULL,
  ADD COLUMN IF NOT EXISTS message_date DATETIME NULL;
