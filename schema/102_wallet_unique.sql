-- One currency wallet per portal and account. Rows that name the same wallet
-- twice (left by first top-ups of one account on two cluster nodes at once,
-- whose row locks on the customer do not reach the other node) are merged
-- first: the oldest row stays, holding the sum of the wallet's movements
-- (its balance as it was when the wallet has none, as a resync leaves it),
-- the others go. Then the unique key makes the database refuse a second row,
-- and on a Galera cluster two nodes making the same wallet at once conflict
-- at certification (one runs again and finds the other's row). Safe to apply
-- again: with no duplicates left the merge changes nothing and the key is
-- only added when missing. The kept rows' keys take the columns of wallet as
-- they are (their collation too), so they compare with them whenever the
-- file is applied.
DROP TEMPORARY TABLE IF EXISTS wallet_keep;
CREATE TEMPORARY TABLE wallet_keep (PRIMARY KEY (uniq)) ENGINE=InnoDB
  SELECT MIN(uniq) AS uniq, portal, wallet FROM wallet GROUP BY portal, wallet HAVING COUNT(*) > 1;
UPDATE wallet w JOIN wallet_keep k ON w.uniq = k.uniq
  SET w.balance = COALESCE((SELECT SUM(t.amount) FROM walltrans t
                            WHERE t.portal = k.portal AND t.wallet = k.wallet), w.balance),
      w.lastmod = w.lastmod;
DELETE w FROM wallet w JOIN wallet_keep k
  ON w.portal = k.portal AND w.wallet = k.wallet AND w.uniq <> k.uniq;
DROP TEMPORARY TABLE wallet_keep;
-- The key keeps its name (the wallet lookups name it) and becomes unique in
-- one statement, only while it is not unique yet.
SET @wallet_key = (
  SELECT IF(COUNT(*) = 0,
            'ALTER TABLE wallet DROP INDEX IF EXISTS wallet_portal_wallet, ADD UNIQUE KEY wallet_portal_wallet (portal, wallet)',
            'DO 0')
  FROM information_schema.STATISTICS
  WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'wallet'
    AND INDEX_NAME = 'wallet_portal_wallet' AND NON_UNIQUE = 0);
PREPARE wallet_key FROM @wallet_key;
EXECUTE wallet_key;
DEALLOCATE PREPARE wallet_key;
