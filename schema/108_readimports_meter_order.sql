-- Kept meter-read files that share a meter are stored one after the other,
-- in the order they were accepted, whichever instance runs them. The order
-- is kept per meter: each meter that kept files name has a counter here,
-- raised for the file's meters (in one order, a few rows a statement) as the
-- last step of the transaction that keeps the file, and the file's place on
-- each of its meters is written beside the meter (readimportmeters.pos). Two
-- files kept at once meet only on the meters they share (a lock on one
-- server, a certification conflict between two nodes of a cluster, after
-- which the later one is kept again), so their places on every shared meter
-- follow their commits; files on other meters never meet.
CREATE TABLE IF NOT EXISTS readimportmeterseq (
  meter VARCHAR(64) NOT NULL PRIMARY KEY,
  last BIGINT NOT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_as_ci;

-- The meters of a kept file compare as the counters do (the letter case and
-- accents of a serial number name one meter).
ALTER TABLE readimportmeters CONVERT TO CHARACTER SET utf8mb4 COLLATE utf8mb4_uca1400_as_ci;

-- The file's place on the meter. NULL: kept by an earlier version, which
-- ordered its files by readimports.seq alone (such a file goes before every
-- file with places on the meters it shares with them).
ALTER TABLE readimportmeters
  ADD COLUMN IF NOT EXISTS pos BIGINT NULL;
CREATE INDEX IF NOT EXISTS readimportmeters_pos ON readimportmeters (meter, pos);
-- It serves every look by meter that the earlier one served.
DROP INDEX IF EXISTS readimportmeters_meter ON readimportmeters;
-- readimportseq is left for instances of the earlier version during an
-- upgrade; files kept since carry a seq above every number it gives
-- (their id + 2^61), so those instances take them as later than their own.
