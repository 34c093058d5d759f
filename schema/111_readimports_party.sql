-- The party a kept meter-read file counts for: the portal it was sent for,
-- else its caller. What a party has kept and not yet stored is counted by
-- it (every instance sees the same count), and past a bound its next file
-- is refused until its backlog is stored; the files of one instance that
-- wait for a free job are taken in turn between parties. Files kept by an
-- earlier version have '' (their party is told from scope_portal and login).
ALTER TABLE readimports
  ADD COLUMN IF NOT EXISTS party VARCHAR(200) NOT NULL DEFAULT '';
CREATE INDEX IF NOT EXISTS readimports_party
  ON readimports (party, total_reads, stored_reads);
