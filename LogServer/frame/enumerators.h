// Enumerators over connections and connection points. Each owns a snapshot
// of its items with a reference on every interface pointer, so it stays valid
// whatever the enumerated object does afterwards.
#pragma once

#include <vector>

#include "kx/unknwn.h"

namespace kxls {

// Takes over the references held by items.
HRESULT CreateConnectionsEnum(std::vector<CONNECTDATA> items, IEnumConnections** out);
// Adds a reference to each point.
HRESULT CreateConnectionPointsEnum(const std::vector<IConnectionPoint*>& points,
                                   IEnumConnectionPoints** out);

}  // namespace kxls
