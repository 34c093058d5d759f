-- One unit wallet per portal, account and units name. Rows that name the same
-- wallet twice (left by get-or-create races before this key) are merged
-- first: the oldest row stays and holds the sum of the wallet's movements,
-- the others go. Then the unique key makes the database refuse a second row,
-- so get-or-create cannot race again. Safe to apply again: with no duplicates
-- left the merge changes nothing and the key is only added when missing.
-- The kept rows' keys take the columns of unitwallet as they are (their
-- collation too), so they compare with them whenever the file is applied.
DROP TEMPORARY TABLE IF EXISTS unitwallet_keep;
CREATE TEMPORARY TABLE unitwallet_keep (PRIMARY KEY (uniq)) ENGINE=InnoDB
  SELECT MIN(uniq) AS uniq, portal, account, units FROM unitwallet
  GROUP BY portal, account, units HAVING COUNT(*) > 1;
UPDATE unitwallet w JOIN unitwallet_keep k ON w.uniq = k.uniq
  SET w.balance = (SELECT COALESCE(SUM(t.amount), 0) FROM unitwalltrans t
                   WHERE t.portal = k.portal AND t.account = k.account AND t.units = k.units),
      w.lastmod = w.lastmod;
DELETE w FROM unitwallet w JOIN unitwallet_keep k
  ON w.portal = k.portal AND w.account = k.account AND w.units = k.units AND w.uniq <> k.uniq;
DROP TEMPORARY TABLE unitwallet_keep;
CREATE UNIQUE INDEX IF NOT EXISTS unitwallet_wallet_unique ON unitwallet (portal, account, units);
DROP INDEX IF EXISTS unitwallet_portal_account_units ON unitwallet;
