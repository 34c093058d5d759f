-- Kept meter-read files that share a meter are stored one after the other,
-- in the order they were accepted, whichever instance runs them. seq is that
-- order: taken from readimportseq in the transaction that keeps the file, so
-- two files kept at once (on one server or on two nodes of a cluster) meet
-- on its one row and are ordered by their commits. A file kept by an earlier
-- version has none (NULL) until an instance takes it up and lists its meters;
-- it is then given a place before every file with a seq of its own.
ALTER TABLE readimports
  ADD COLUMN IF NOT EXISTS seq BIGINT NULL;
CREATE UNIQUE INDEX IF NOT EXISTS readimports_seq ON readimports (seq);

CREATE TABLE IF NOT EXISTS readimportseq (
  id TINYINT NOT NULL PRIMARY KEY,
  last BIGINT NOT NULL
) ENGINE=InnoDB;

-- The meters of each kept file (the serial numbers without ASCII letter
-- case; the column's collation finds what the registry takes for one meter),
-- kept and removed with the file.
CREATE TABLE IF NOT EXISTS readimportmeters (
  import_id BIGINT NOT NULL,
  meter VARCHAR(64) NOT NULL,
  PRIMARY KEY (import_id, meter),
  KEY readimportmeters_meter (meter, import_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
