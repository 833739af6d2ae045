#include "valuereader.h"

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
