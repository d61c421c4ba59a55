// The offline space's remembered login: the account and the saved login state in the download
// manager's settings, the password digest in the 0600 secrets file (never in a settings file or a
// log), the login statistic, and the member's space figures that the account window shows.
//
// Threads: UI thread (the settings calls wait for the manager thread; the secrets file has a lock
// of its own).
#pragma once
#include <cstdint>

#define CLOUD_SAVE_KEY "cloud_20111219_save"
#define CLOUD_ACCOUNT_KEY "cloud_20111219_account"
#define CLOUD_MD5_KEY "cloud_20111219_md5"
#define CLOUD_TEXT_SIZE 256

// Readers fill out (CLOUD_TEXT_SIZE bytes) with the stored text, "" when none; 0, or 1624 for a
// null out. Writers store the text (at most 255 bytes kept); an empty digest removes it.
int32_t cloud_get_save_state_from_vzm(char *out);
int32_t cloud_update_save_state_to_vzm(const char *state);
int32_t cloud_get_account_from_vzm(char *out);
int32_t cloud_update_account_to_vzm(const char *account);
int32_t cloud_get_md5_from_vzm(char *out);
int32_t cloud_update_md5_to_vzm(const char *digest);

// The secrets file: <data root>/Library/Preferences/secrets.conf, mode 0600.
const char *cloud_secrets_path(void);

// Login statistic (action 201, sub id 12): the account, the VIP flag and the VIP rank. The
// statistics service's result, or -1.
int32_t cloud_report_type_login(const char *account, uint32_t vip_flag, uint32_t vip_rank);

// The member's offline-space figures: ready once a task list brought them; 0 without them.
int32_t cloud_user_vip_info_ready(void);
uint64_t cloud_user_get_total_space(void);
uint64_t cloud_user_get_available_space(void);
// Set by the offline space when a task list answered (and cleared with ready 0).
void cloud_user_set_space_info(int32_t ready, uint64_t total, uint64_t available);
