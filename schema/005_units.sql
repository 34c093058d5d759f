-- Unit names that meters and wallets may use. Maintained outside the service,
-- which only reads it; created here for local runs and tests. Rows with a
-- NULL name or description are left out of the list.
CREATE TABLE IF NOT EXISTS units (
  uniq INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  units VARCHAR(64) NULL,
  description VARCHAR(255) NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
