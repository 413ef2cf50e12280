#include "store/records.hpp"

#include "store/records_schema.hpp"

namespace tessary::store {

void wipe_records(Records& records) noexcept { records_schema::wipe_value(records); }

}  // namespace tessary::store
