#include "valuereader.h"

namespace {

bool referenceAll(msgpack::type::object_type, std::size_t, void *)
{
    return true;
}

} // namespace

BoundedObjectBuilder::BoundedObjectBuilder()
    : create_object_visitor(referenceAll, nullptr, msgpack::unpack_limit())
{}

// The parser is instantiated here alone, so that its compile options (CMakeLists.txt) are
// its own.
bool ValueReader::read(const char *data, std::size_t length, msgpack::zone &zone,
                       msgpack::object &value, std::size_t &extent)
{
    init();
    builder.start(zone, data, length);
    std::size_t end = 0;
    if (execute(data, length, end) != msgpack::PARSE_SUCCESS)
        return false;
    value = builder.data();
    extent = end;
    return true;
}
