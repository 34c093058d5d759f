-- The meters of a tariff: counted and locked when a tariff is removed, listed
-- and locked when they move to another tariff. Without this index the locking
-- reads would lock every meter of the table they scan.
CREATE INDEX IF NOT EXISTS meters_portal_tariff ON meters (portal, tariff);
