-- retry_after: an e-mail refused for the time being (a 4xx reply such as
-- greylisting, a server that could not be reached) is not tried again before
-- this moment. UTC, set by the database's clock (UTC_TIMESTAMP), so every
-- instance reads the same. NULL: due in the next cycle, as every row that
-- other components queue (they need not name the column).
ALTER TABLE email
  ADD COLUMN IF NOT EXISTS retry_after DATETIME(6) NULL;
