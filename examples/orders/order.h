// Order: the example's record, as the table stores it and as clients send and receive it.
//
//   {"id":"1","user":"7","item":"book","total":"19.90"}
//
// Every field is text: the decoder reads strings, and the table gives each column back as text.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "core/app/router.h"
#include "platform/json/fields.h"
#include "platform/mysql/pool.h"
#include "platform/task/task.h"

namespace orders {

struct Order {
  std::string Id;
  std::string User;
  std::string Item;
  std::string Total;  // a decimal amount, "19.90"
  static constexpr auto jsonFields =
      std::tuple{platform::json::Field{"id", &Order::Id}, platform::json::Field{"user", &Order::User},
                 platform::json::Field{"item", &Order::Item}, platform::json::Field{"total", &Order::Total}};
};

// A list reply: {"orders":[...]}.
struct OrderList {
  std::vector<Order> Orders;
  static constexpr auto jsonFields = std::tuple{platform::json::Field{"orders", &OrderList::Orders}};
};

// The start of every query that reads orders: the columns in the record's order.
inline const std::string kSelect = "SELECT id, user_id, item, total FROM orders ";

// The orders of a result whose columns are kSelect's.
std::vector<Order> FromRows(const platform::mysql::Rows& result);

// Replies with the orders of one user, oldest first (at most 100), or with the 500 reply.
platform::Task<void> ReplyOrdersOf(app::ResponseWriter& w, std::string user);

}  // namespace orders
