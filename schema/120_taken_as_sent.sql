-- taken_from: the row was recorded as sent by an instance that took it over
-- from a lapsed claim whose going-out mark (data_sent) was stored, without
-- knowing whether anything went out: the token of that lapsed claim. Its
-- sender, if it is still alive and knows that nothing went out (the answer
-- to the mark's commit was lost, and nothing reached the peer), hands the
-- row back whenever the database answers again, even after its lease: the
-- row then waits again ("SEND", or the status it was picked with) and is
-- sent once. Empty on every other row; a new claim and a hand-back clear it.
ALTER TABLE sms
  ADD COLUMN IF NOT EXISTS taken_from VARCHAR(255) NOT NULL DEFAULT '';
ALTER TABLE email
  ADD COLUMN IF NOT EXISTS taken_from VARCHAR(255) NOT NULL DEFAULT '';
ALTER TABLE cloudmessage
  ADD COLUMN IF NOT EXISTS taken_from VARCHAR(255) NOT NULL DEFAULT '';
