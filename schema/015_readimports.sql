-- Meter-read files that the service accepted (answered 202) and has not
-- finished: kept from before the answer until every reading is stored and
-- every state word applied, so that a stop or a crash loses none; the next
-- start resumes each from its first reading not yet stored. Owned by the
-- service alone.
CREATE TABLE IF NOT EXISTS readimports (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  rqid VARCHAR(64) NOT NULL DEFAULT '',  -- correlation ID of the accepting request
  login VARCHAR(64) NOT NULL DEFAULT '', -- the caller
  scope_portal VARCHAR(64) NULL,         -- the only portal the caller may touch; NULL: every one
  total_reads BIGINT NOT NULL,
  stored_reads BIGINT NOT NULL DEFAULT 0, -- readings before this position are stored
  state_reads BIGINT NOT NULL DEFAULT 0,  -- state words before this position are applied
  created DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The parsed readings of a kept file, in file order, a slice per row.
CREATE TABLE IF NOT EXISTS readimportparts (
  import_id BIGINT NOT NULL,
  part INT NOT NULL,
  data LONGBLOB NOT NULL,
  PRIMARY KEY (import_id, part)
) ENGINE=InnoDB;
