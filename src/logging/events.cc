/*
 * Turns a short detail code into a complete security record and hands it to a SecurityLogger. The
 * fixed wording of each record lives in one constant table, so a caller supplies just the code and
 * the values for the placeholders. LogEvent calls MakeEvent, which looks the code up with
 * FindEvent, copies the row and fills in the description. A code that is not in the table still
 * gives a record, marked as unknown. The table is the only shared state and does not change once
 * built.
 */
#include "logging/events.h"

namespace vexlor::logging {

namespace {
// Short names that keep the table rows narrow: I, W and E give a row its level, D, H, P and M its
// appid. The unnamed namespace keeps such short names out of other translation units.
constexpr SecLevel I = SecLevel::kInfo;
constexpr SecLevel W = SecLevel::kWarn;
constexpr SecLevel E = SecLevel::kError;
constexpr const char* D = kAppDaemon;
constexpr const char* H = kAppHandlers;
constexpr const char* P = kAppPatch;
constexpr const char* M = kAppMonitor;
}  // namespace

// Each row lists level, title, appid, event, detail and description, in the member order of
// EventSpec. The last five are all plain strings, so two swapped columns would still compile. The
// detail must be unique because the lookup stops at the first hit. Titles and events may repeat:
// sys_shutdown stands in the rows of os_SIGINT, os_SIGTERM, context_canceled and
// daemon_shutdown_complete.
const std::vector<EventSpec>& AllEvents() {
  // Built once, on the first call, and C++ makes that initialisation happen once even when threads
  // race for it. Rows must not be added at run time: a vector that grows moves its elements, and
  // the pointers FindEvent gave out would dangle. When a description changes its number of %s, the
  // callers' `fill` lists must change with it. Each placeholder takes a value of its own, so
  // lockfile_fallback_last_good needs three, the third being the patch that is held.
  static const std::vector<EventSpec> t = {
      // run loop
      {W, "System Startup", D, "sys_startup", "daemon_started", "Vexlor client daemon started."},
      {W, "Shutdown Initiated", D, "sys_shutdown", "os_SIGINT",
       "daemon is shutting down, received signal SIGINT"},
      {W, "Shutdown Initiated", D, "sys_shutdown", "os_SIGTERM",
       "daemon is shutting down, received signal SIGTERM"},
      {W, "Refresh Initiated", D, "sys_signal_sighup", "os_SIGHUP",
       "daemon is refreshing client information, received signal SIGHUP"},
      {W, "Logging Statistics", D, "sys_signal_sigusr1", "os_SIGUSR1",
       "daemon received a request to log runtime statistics, received signal SIGUSR1"},
      {W, "Writing MemProfile", D, "sys_signal_sigusr2", "os_SIGUSR2",
       "daemon received a request to write a memory profile, received signal SIGUSR2"},
      {W, "Restart Initiated", D, "sys_restart", "configuration_changed",
       "Configuration has changed, restarting to reflect new configuration."},
      {W, "Shutdown Initiated", D, "sys_shutdown", "context_canceled",
       "given context was canceled, daemon is shutting down"},
      {W, "Client Daemon Shut Down", D, "sys_shutdown", "daemon_shutdown_complete",
       "Client daemon has shut down."},
      // refresh entry
      {E, "Refresh unauthorized", D, "authz_fail", "Daemon_refresh_auth_fail",
       "Vexlor client not enabled, skipping refresh."},
      // registration
      {E, "Authorization Failed", D, "authn_login_fail", "Daemon_enable_authToken_fail",
       "Could not register client with authorization token."},
      {E, "Authorization Failed", D, "authn_login_fail", "Daemon_enable_machineToken_fail",
       "Could not validate client resource token."},
      {I, "Enabled Daemon Authorized", D, "authn_login_success", "Daemon_enable_success",
       "enabled vexlor daemon with token."},
      {I, "Token Created", D, "authn_token_created", "Daemon_machineToken_created",
       "Machine token created for vexlor client."},
      {I, "Disable Daemon Authorized", D, "authn_token_revoked", "Daemon_disable_success",
       "disabled vexlor daemon."},
      {E, "Refresh Unauthorized", D, "authz_fail", "Daemon_refresh_client_info_failed",
       "Could not authorize client refresh from server."},
      // patch refresh cycle
      {E, "Unauthorized", D, "authz_fail", "Daemon_refresh_auth_patch_fail",
       "Vexlor client is not authorized. Will apply existing updates."},
      // status report and patch query
      {E, "Patch Download Unauthorized", D, "authz_fail", "Daemon_latestPatch_auth_fail",
       "Vexlor client is not authorized, will not download latest patch."},
      {I, "Patch Download Authorized", D, "authz_patch_download_success",
       "Daemon_latestPatch_auth_success", "Request to download latest patch is authorized."},
      {E, "Patch HashSum Authentication Failed", D, "authn_patch_hash_mismatch",
       "Daemon_patch_authn_hash_mismatch",
       "Expected hashsum is different from current payload hash, cannot verify validity of "
       "payload."},
      {I, "Patch HashSum Authentication Succeeded", D, "authn_patch_hash_success",
       "Daemon_patch_authn_succeeded",
       "Payload hashsum matches expected hashsum, going forward with extraction."},
      {E, "Patch HashSum Authentication Failed", D, "authn_patch_hash_fail",
       "Daemon_patch_authn_failed", "Could not verify validity of payload via hashsum."},
      // patch application
      {W, "System Restart Detected", P, "sys_restart", "os_shutdown_message_detected",
       "OS Shutdown message detected in lockfile, which may indicate that the previous attempt "
       "to apply this patch was interrupted by a graceful OS shutdown."},
      {W, "System Crash Detected", P, "sys_crash", "lockfile_detected",
       "A lockfile was detected for the patch, which may indicate that the previous attempt to "
       "apply this patch caused a kernel crash or failed signature verification."},
      {E, "Patch Authentication Failed", P, "payloadModule_signature_check_fail",
       "payloadModule_signature_check_fail",
       "Module failed signature check, cannot guarantee validity of the payload."},
      {E, "Patch Authentication Failed", P, "payloadModule_module_information_fail",
       "payloadModule_module_information_fail",
       "Failed to extract module information, cannot guarantee validity of the payload"},
      {E, "Patch Authentication Failed", P, "payloadModule_load_certificate_fail",
       "payloadModule_load_certificate_fail",
       "Failed to load certificate, cannot guarantee validity of the payload"},
      {I, "Patch Authentication Succeeded", P, "payloadModule_authentication_succeeded",
       "payloadModule_authentication_succeeded",
       "Payload authentication succeeded, going forward with patch insertion."},
      {I, "Loaded Patch Module", P, "loaded_patch_module", "loaded_patch_module",
       "Loaded patch version %s for kernel %s into the current kernel"},
      // application monitor
      {E, "Module Bug Detected", P, "loaded_patch_caused_bug", "loaded_patch_caused_bug",
       "kernel reported BUG() after inserting patch."},
      {I, "Kernel Log Monitoring Started", M, "sys_monitor_start", "kernel_log_monitor_started",
       "Started monitoring kernel logs for bugs and patch insertion confirmation after applying "
       "patch."},
      {I, "Kernel Log Monitoring Finished", M, "sys_monitor_finish", "kernel_log_monitor_finished",
       "Finished monitoring kernel logs after applying patch."},
      {I, "Module load not confirmed", P, "loaded_patch_module_not_confirmed",
       "loaded_patch_module_not_confirmed",
       "kernel did not yet report successful insert of the patch after loading."},
      {I, "Patch Application Monitoring Started", M, "sys_monitor_start",
       "patch_application_monitoring_started",
       "Started polling for patch application confirmation and scheduling pings."},
      {I, "Module load confirmed", P, "loaded_patch_module_confirmed",
       "loaded_patch_module_confirmed", "kernel reported successful insert of the patch"},
      {I, "Patch Application Monitoring Finished", M, "sys_monitor_finish",
       "patch_application_monitoring_finished",
       "Finished polling for patch application confirmation and scheduling pings."},
      // resumption after restart
      {I, "System Restart Detected", D, "sys_restart", "daemon_detected_restart",
       "Seconds since last ping indicate daemon restarted before ping schedule was finished, "
       "going to send remaining pings."},
      {I, "System Kernel Change Detected", D, "sys_kernel_change", "daemon_detected_kernel_change",
       "System has booted into a different kernel version"},
      // control endpoints
      {W, "Administrative Status Access", H, "authz_admin", "Handler_status_secrets",
       "Administrative access to status with secrets."},
      {E, "Unauthorized request", H, "authz_fail", "Handler_auth_fail", "machine is not enabled."},
      {E, "Bad Request", H, "authn_login_fail", "Handler_enable_fail",
       "Request did not supply an auth token."},
      {E, "Already Enabled", H, "authn_token_reuse", "Handler_enable_fail_already_enabled",
       "Request attempted to enable an already enabled machine."},
      {I, "Device Enabled", H, "authn_login_success", "Handler_enable_success",
       "Successfully enabled device"},
      {W, "Administrative Enable", H, "authz_admin", "Handler_admin_enable",
       "Administrator enabled vexlor daemon."},
      {I, "Device Disabled", H, "authn_token_delete", "Handler_disable_success",
       "Successfully disabled device. Removing machine-token."},
      {W, "Administrative Disable", H, "authz_admin", "Handler_admin_disable",
       "Administrator disabled vexlor daemon."},
      {I, "Refresh Authorized", H, "authz_admin", "Handler_refresh_authorized",
       "Administrator triggered manual patch refresh."},
      {I, "Refresh Complete", H, "authz_admin", "Handler_refresh_complete",
       "Successfully refreshed patches."},
      {E, "Unauthorized", H, "authz_fail", "Handler_refresh_auth_fail", "daemon is not enabled"},
      {W, "Config Updated", H, "authz_admin", "Handler_updated_config",
       "configuration has been modified."},
      {E, "Config Update Failed", H, "authz_admin", "Handler_update_config_error",
       "Attempted to update config"},
      {W, "Revert Authorized", H, "authz_admin", "Handler_revert_authorized",
       "Administrator asked to revert the applied patch."},
      {I, "Revert Answered", H, "authz_admin", "Handler_revert_complete",
       "Answered the request to revert the applied patch: %s."},
      {W, "Hold Released", H, "authz_admin", "Handler_release_hold",
       "Administrator released the hold on patch %s."},
      // reverts, holds and the crash guard's fallback
      {W, "Patch Held", D, "patch_hold", "Daemon_patch_held",
       "Patch %s for kernel %s is held on this machine: %s."},
      {W, "Patch Hold Released", D, "patch_hold", "Daemon_patch_released",
       "The hold on patch %s for kernel %s was released."},
      {W, "Patch Reverted", P, "patch_revert", "patch_reverted_to_last_good",
       "Patch %s was taken out; the last good patch %s is applied again."},
      {W, "Patch Reverted", P, "patch_revert", "patch_reverted_disabled",
       "Patch %s was disabled and unloaded; no live patch of this system remains."},
      {E, "Patch Revert Failed", P, "patch_revert", "patch_revert_failed",
       "Patch %s could not be taken out: %s"},
      {W, "Crash Guard Fallback", P, "sys_crash", "lockfile_fallback_last_good",
       "The lock file refused patch %s; the last good patch %s is inserted instead and patch %s "
       "is held."},
  };
  return t;
}

// Goes through the table from the top and compares whole strings, case included, so
// "daemon_started" is found and "Daemon_started" is not. The cost grows with the number of rows.
const EventSpec* FindEvent(std::string_view detail) {
  // `e` has to stay a reference: its address is returned, and a copy would be gone after the loop
  // step. The caller gets a pointer into the static table and must not free it.
  for (const auto& e : AllEvents()) {
    if (detail == e.detail) return &e;
  }
  return nullptr;
}

// Copies the row of `detail` and replaces its placeholders from left to right. With
// "loaded_patch_module" and {"12", "6.8.0"} the description becomes "Loaded patch version 12 for
// kernel 6.8.0 into the current kernel". Values go in as they are; quotes and control characters
// are escaped later, when SecurityLogger::Render builds the JSON line.
SecurityEvent MakeEvent(std::string_view detail, const std::vector<std::string>& fill) {
  const EventSpec* s = FindEvent(detail);
  // An unknown code is kept in the detail field so the record shows which one was asked for. The
  // description stays empty and `fill` is dropped, as there is no text to put it in.
  if (!s) {
    return SecurityEvent{SecLevel::kError, "Unknown Event", kAppDaemon, "unknown_event",
                         std::string(detail), ""};
  }
  std::string desc;
  // Counts the placeholders met so far, not the values used, so it may run past the end of `fill`.
  size_t k = 0;
  for (const char* p = s->description; *p; p++) {
    // Looking one character ahead stays inside the string: at the last character p[1] is the
    // terminating NUL. Only %s is special, and there is no escape for it; a '%' before anything
    // else is copied like other text.
    if (p[0] == '%' && p[1] == 's') {
      // A missing value leaves its placeholder blank and surplus values are ignored.
      // "patch_revert_failed" with just {"7"} gives "Patch 7 could not be taken out: ". The value
      // goes straight to the output and is not scanned again, so a "%s" inside it stays as it is.
      if (k < fill.size()) desc += fill[k];
      k++;
      // Steps over the '%'; the loop's own increment then steps over the 's'.
      p++;
      continue;
    }
    desc += *p;
  }
  return SecurityEvent{s->level, s->title, s->appid, s->event, s->detail, desc};
}

// The overload in the header that takes a reference ends up here too, with the address of its
// logger.
void LogEvent(SecurityLogger* logger, std::string_view detail,
              const std::vector<std::string>& fill) {
  // Tested before the record is built, so without a logger an unknown code goes unnoticed as well.
  if (!logger) return;
  // The record is complete before Log is entered, so lookup and filling happen outside the lock
  // that Log holds while writing. Log adds the time itself.
  logger->Log(MakeEvent(detail, fill));
}

}  // namespace vexlor::logging
