-- Counters of the identifiers that the bulk import gives new records: one row
-- per kind ("customers" for account numbers, "locations" for location IDs),
-- shared by every portal. The rows are set up by the installation; the
-- service only increments num and reads the row back, inside the import's
-- transaction, so the row stays locked until the import ends.
CREATE TABLE IF NOT EXISTS numbers (
  tbl VARCHAR(32) NOT NULL PRIMARY KEY,
  pre VARCHAR(32) NULL,   -- prefix of every identifier (may be empty)
  num BIGINT NULL,        -- the last number handed out
  len INT NULL            -- minimum characters of the number part
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
