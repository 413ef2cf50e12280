/*
 * Forwards wiping and assigning records to the schema's generic walk over every field.
 */
#include "store/records.hpp"

#include "store/records_schema.hpp"

namespace tessary::store {

void wipe_records(Records& records) noexcept { records_schema::wipe_value(records); }
void assign_records(Records& to, const Records& from) { records_schema::assign_value(to, from); }

}  // namespace tessary::store
