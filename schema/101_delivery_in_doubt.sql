-- data_sent of an SMS or a push: its request to the gateway or the push
-- service is going out under the current claim (set, and committed, just
-- before the call). A claim taken over from a dead instance then records the
-- message as sent instead of sending it a second time. A claim of a waiting
-- row clears it.
--
-- A row left "SENDING" without a claim_until was picked up by an earlier
-- version of the service, which kept no such mark: it counts as a lapsed
-- claim whose call may have gone out, and is ended as given up, not sent again.
ALTER TABLE sms
  ADD COLUMN IF NOT EXISTS data_sent TINYINT NOT NULL DEFAULT 0;
ALTER TABLE cloudmessage
  ADD COLUMN IF NOT EXISTS data_sent TINYINT NOT NULL DEFAULT 0;
