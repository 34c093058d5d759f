-- The counters of the identifiers that the bulk import gives new records,
-- shared by every portal: account numbers go on from the sample's last
-- (100002), location IDs from LOC-0002. An installation sets these rows up
-- once; without them every customers or locations import is refused.
INSERT IGNORE INTO numbers (tbl, pre, num, len) VALUES
  ('customers', '', 100002, 6),
  ('locations', 'LOC-', 2, 4);
