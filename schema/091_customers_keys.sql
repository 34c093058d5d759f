-- The bulk import looks for an existing customer with a given account or
-- contract in every portal before it creates one.
CREATE INDEX IF NOT EXISTS customers_account ON customers (account);
CREATE INDEX IF NOT EXISTS customers_contract ON customers (contract);
