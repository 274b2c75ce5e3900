// The link directory: a shared list of links with visit counts. Anyone reads
// the list and reports visits; site-login holders of project quarn, and the
// user admin, add, change and delete links.
#pragma once
#include "server/context.hpp"

namespace ostrivo::quarn {

void GetQuarnAll(Context& ctx);  // GET /quarn
void PutQuarn(Context& ctx);     // PUT /quarn
void DelQuarn(Context& ctx);     // DELETE /quarn/:id
void VisitQuarn(Context& ctx);   // PUT /quarnVisit/:id

}  // namespace ostrivo::quarn
