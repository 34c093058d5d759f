-- A kept meter-read file is run by one instance at a time: the instance
-- whose claim (claimed_by: the instance's id and a number unique to the
-- file's job) holds it until claim_until (UTC). The instance renews the
-- claims of the jobs it runs; a file whose claim has lapsed (its instance
-- stopped, died or lost the database for longer than the lease), or that
-- no one claims (NULL: handed back at a stop, or kept by an earlier
-- version), is taken up by any instance.
ALTER TABLE readimports
  ADD COLUMN IF NOT EXISTS claimed_by VARCHAR(255) NOT NULL DEFAULT '',
  ADD COLUMN IF NOT EXISTS claim_until DATETIME(6) NULL;
