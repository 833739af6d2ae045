#include "valuereader.h"

#include "valuescan.h"

namespace {

bool referenceAll(msgpack::type::object_type, std::size_t, void *)
{
    return true;
}

} // namespace

BoundedObjectBuilder::BoundedObjectBuilder()
    : create_object_visitor(referenceAll, nullptr, msgpack::unpack_limit())
{
}

void BoundedObjectBuilder::start(msgpack::zone &zone, std::size_t bytesLeft)
{
    set_zone(zone);
    set_referenced(false);
    claimed = 1; // the value itself
    budget = bytesLeft;
    depth = 0;
    exceeded = false;
}

bool BoundedObjectBuilder::claim(std::uint64_t items)
{
    if (depth == maxValueDepth)
        return false;
    ++depth;
    claimed += items;
    if (claimed > budget) {
        exceeded = true;
        return false;
    }
    return true;
}

bool BoundedObjectBuilder::start_array(std::uint32_t count)
{
    return claim(count) && create_object_visitor::start_array(count);
}

bool BoundedObjectBuilder::end_array()
{
    --depth;
    return create_object_visitor::end_array();
}

bool BoundedObjectBuilder::start_map(std::uint32_t count)
{
    return claim(2 * std::uint64_t(count)) && create_object_visitor::start_map(count);
}

bool BoundedObjectBuilder::end_map()
{
    --depth;
    return create_object_visitor::end_map();
}

bool ValueReader::read(const char *data, std::size_t length, msgpack::zone &zone,
                       msgpack::object &value, std::size_t &extent)
{
    init();
    builder.start(zone, length);
    std::size_t end = 0;
    if (execute(data, length, end) != msgpack::PARSE_SUCCESS)
        return false;
    value = builder.data();
    extent = end;
    return true;
}
