-- The portal of the file that holds a block of numbers: a new key of
-- another running file that equals one of the block's numbers (a contract
-- equal to a held account number, a location name equal to a held location
-- ID) is refused until the holding file has ended, and the refusal names
-- the holding import's portal when it is the refused file's own. Empty on a
-- free block.
ALTER TABLE numberholds
  ADD COLUMN IF NOT EXISTS portal VARCHAR(64) NOT NULL DEFAULT '' AFTER count;
