-- The orders example's one table. scripts/serve-example applies this file before the service starts.
-- Its text is utf8mb4, all of Unicode, in the collation the pool's connections speak, whatever the
-- server's default (often latin1). A table made before that keeps its character set:
-- ALTER TABLE orders CONVERT TO CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci brings it along.
CREATE TABLE IF NOT EXISTS orders (
  id BIGINT PRIMARY KEY AUTO_INCREMENT,
  user_id VARCHAR(64) NOT NULL,
  item VARCHAR(200) NOT NULL,
  total DECIMAL(10, 2) NOT NULL,
  INDEX by_user (user_id, id)
) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci
