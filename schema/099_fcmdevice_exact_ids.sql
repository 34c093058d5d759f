-- Device IDs of the push service are case-sensitive tokens: "dev-a" and
-- "Dev-A" are two devices. The column compares byte for byte, so a
-- registration or a removal by ID touches only the rows of exactly that ID.
-- A device ID belongs to one customer of a portal at most.
ALTER TABLE fcmdevice MODIFY fcmid VARCHAR(255) COLLATE utf8mb4_bin NOT NULL;
