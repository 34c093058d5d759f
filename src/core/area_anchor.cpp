// Keeps every area library non-empty while its folder fills up.
