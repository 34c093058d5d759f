-- The new keys of the bulk import.
--
-- numberholds: blocks of numbers drawn from a counter of numbers by a
-- running insert file, one row per block. A file draws all the numbers its
-- rows need in one short transaction of its own (the counter row is locked
-- only while it is raised) and holds them under a claim token and a lease
-- that it renews while it runs; its own transaction deletes the row as its
-- last statement, only while the claim is still its own. A file that fails
-- gives its block back: the counter goes back when nobody drew after it,
-- otherwise the block stays as a free row (claimed_by empty, lease ended)
-- that a later draw takes, whole or from its start, before it raises the
-- counter. A block whose lease lapsed (its instance died) is free as well.
CREATE TABLE IF NOT EXISTS numberholds (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  tbl VARCHAR(32) NOT NULL,                 -- the counter's row in numbers
  first BIGINT NOT NULL,                    -- the block's first number
  count BIGINT NOT NULL,                    -- and how many
  claimed_by VARCHAR(128) NOT NULL DEFAULT '',
  claim_until DATETIME(6) NOT NULL DEFAULT '1970-01-01 00:00:00',
  KEY numberholds_free (tbl, claim_until)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_as_ci;

-- importkeys: the keys that running insert files are checking, one row per
-- key, never committed: a file's transaction inserts the keys of its rows
-- before it looks for them among the stored records, and deletes them
-- before it commits. A second file with one of those keys meets the row of
-- the first (on one server a lock wait on the key; on a cluster the
-- certification of the two write sets), whatever the portal of each: the
-- stored records are compared across portals too. k compares as the
-- columns the key is compared with (letter case aside, accents and
-- characters outside the Basic Multilingual Plane tell keys apart). A file
-- deletes its keys by the key itself, so no other index is kept up.
CREATE TABLE IF NOT EXISTS importkeys (
  kind VARCHAR(16) NOT NULL,                -- customers (contract), locations (locname), meters (serialnum)
  k VARCHAR(255) NOT NULL,
  holder VARCHAR(128) NOT NULL,             -- the claim token of the file
  portal VARCHAR(64) NOT NULL,              -- the file's portal, named to whoever meets it
  PRIMARY KEY (kind, k)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_as_ci;

-- The check that a new location's name is new compares it with the locid
-- and the locname of every portal's locations.
CREATE INDEX IF NOT EXISTS locations_locid ON locations (locid);
CREATE INDEX IF NOT EXISTS locations_locname ON locations (locname);
