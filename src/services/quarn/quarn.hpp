// The link directory: a shared list of links with visit counts. Anyone reads
// the list and reports visits; site-login holders of project quarn, and the
// user admin, add, change and delete links.
#pragma once
#include "http/context.hpp"

namespace ostrivo::quarn {

void listLinks(Context& ctx);   // GET /quarn
void putLink(Context& ctx);     // PUT /quarn
void deleteLink(Context& ctx);  // DELETE /quarn/:id
void countVisit(Context& ctx);  // PUT /quarnVisit/:id

}  // namespace ostrivo::quarn
