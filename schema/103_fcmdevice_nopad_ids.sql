-- Device IDs compare exactly, trailing blanks included: "tr" and "tr " are
-- two devices. utf8mb4_bin pads with blanks before comparing (PAD SPACE),
-- so a registration or removal of "tr " also hit the rows of "tr"; the no-pad
-- binary collation compares the bytes as stored. Existing rows are kept.
ALTER TABLE fcmdevice MODIFY fcmid VARCHAR(255) COLLATE utf8mb4_nopad_bin NOT NULL;
