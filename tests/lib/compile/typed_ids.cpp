// Uses of the typed tile ids, compiled one case at a time by
// expect_compile.cmake: case 0 is the right use and must compile; every other
// case mixes the two kinds of id, or a plain integer with a typed one, and
// must not.
#include "talvo_target/topology.hpp"

using namespace talvo_target::topology;

#ifndef CASE
#define CASE 0
#endif

int use() {
    const Topology quelt = Topology::quelt();
    const LogicalTile logical(5);
    const PhysicalTile physical = *quelt.physical(logical);
    const PhysicalTile destination = *quelt.physical(LogicalTile(1000));
#if CASE == 0
    const LogicalTile back = *quelt.logical(physical);
    return paired_time_to_mux(physical, destination) + tile_fields(physical).row + back.id() +
           time_to_mux(130u, 361u);
#elif CASE == 1
    return time_to_mux(logical, destination);  // a logical id as the source
#elif CASE == 2
    return paired_time_to_mux(physical, LogicalTile(1000));  // ... as the destination
#elif CASE == 3
    return route_displacement(physical, 361u);  // a plain integer beside a typed id
#elif CASE == 4
    const PhysicalTile wrong = logical;  // one kind of id taken for the other
    return wrong.id();
#elif CASE == 5
    const PhysicalTile wrong = 130;  // an integer taken for an id without saying so
    return wrong.id();
#elif CASE == 6
    return quelt.physical(physical).has_value() ? 1 : 0;  // a physical id looked up as logical
#elif CASE == 7
    return tile_fields(logical).row;  // the fields of a logical id
#endif
}
