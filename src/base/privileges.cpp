/*
 * Gives up root for the whole process and refuses uid 0 as a target, then checks the result: no
 * user id may still be 0, setuid(0) must fail, and all three group ids must be the target's.
 */
#include "base/privileges.hpp"

#include <grp.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace zarn::base {

bool HoldsRoot() {
  uid_t r = 0, e = 0, s = 0;
  // A failed query counts as still holding root, so DropPrivileges fails rather than assume the
  // drop worked.
  if (::getresuid(&r, &e, &s) != 0) return true;
  return r == 0 || e == 0 || s == 0;
}

Status DropPrivileges(const Owner& to) {
  if (to.uid == 0) return Fail("refusing to run as root");
  const gid_t groups[] = {to.gid};
  // Supplementary groups and group are set first, because once the user id is no longer root
  // neither may be changed.
  if (::setgroups(1, groups) != 0) return Fail(SysError("setgroups", "", errno));
  if (::setresgid(to.gid, to.gid, to.gid) != 0) return Fail(SysError("setresgid", "", errno));
  if (::setresuid(to.uid, to.uid, to.uid) != 0) return Fail(SysError("setresuid", "", errno));
  (void)::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  // A process that could become root again has not left it.
  if (HoldsRoot() || ::setuid(0) == 0) return Fail("root could not be left");
  gid_t r = 0, e = 0, s = 0;
  if (::getresgid(&r, &e, &s) != 0 || r != to.gid || e != to.gid || s != to.gid) {
    return Fail("the group could not be changed to " + std::to_string(to.gid));
  }
  return {};
}

}  // namespace zarn::base
