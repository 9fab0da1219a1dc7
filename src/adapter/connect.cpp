#include "adapter/connect.h"

#include "adapter/libldap.h"
#include "adapter/v3.h"

#include <gnutls/x509.h>
#include <poll.h>
#include <sasl/sasl.h>
#include <time.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

namespace orvel::adapter::v3 {

namespace {

// Above the socket (and the read-ahead buffer), below TLS and SASL.
constexpr int kLevel = LBER_SBIOD_LEVEL_PROVIDER + 5;

constexpr size_t kServerSize = 512;

// One set-up step as the socket layer and the connect callback see it.
struct Watch {
    LDAP* ld = nullptr;
    double deadline = -1;  // monotonic seconds; negative: none
    SetupReport* report = nullptr;
    bool connected = false;  // a socket was connected (the callback ran)
    bool sniff = false;      // look at the first bytes that come in
};

// The step running in this thread, for the connect callback (which
// libldap calls in the connecting thread, inside ldap_connect).
thread_local Watch* current = nullptr;

int remaining_ms(double deadline) {
    if (deadline < 0) return -1;
    const double left = deadline - monotonic_now();
    if (left <= 0) return 0;
    const double ms = std::ceil(left * 1000);
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

struct timeval to_timeval(double seconds) {
    struct timeval tv;
    const double whole = std::floor(seconds);
    tv.tv_sec = static_cast<time_t>(whole);
    tv.tv_usec = static_cast<suseconds_t>((seconds - whole) * 1e6);
    return tv;
}

// Whether a layer below already holds bytes (read-ahead), which a poll of
// the socket would not show.
bool lower_ready(Sockbuf_IO_Desc* sbiod) {
    for (Sockbuf_IO_Desc* p = sbiod->sbiod_next; p; p = p->sbiod_next) {
        if (p->sbiod_io->sbi_ctrl && p->sbiod_io->sbi_ctrl(p, LBER_SB_OPT_DATA_READY, nullptr) > 0) return true;
    }
    return false;
}

// Waits until the socket is ready for `events`, until the deadline at
// most: false (errno ETIMEDOUT, which GnuTLS and liblber take as a failed
// read, not as "try again") once it has passed.
bool wait_ready(Sockbuf_IO_Desc* sbiod, short events, Watch& watch) {
    ber_socket_t fd = -1;
    ber_sockbuf_ctrl(sbiod->sbiod_sb, LBER_SB_OPT_GET_FD, &fd);
    if (fd < 0) return true;  // the call below reports it
    for (;;) {
        struct pollfd p = {fd, events, 0};
        const int n = poll(&p, 1, remaining_ms(watch.deadline));
        if (n > 0) return true;
        if (n == 0) {
            watch.report->timed_out = true;
            errno = ETIMEDOUT;
            return false;
        }
        if (errno != EINTR) return true;
    }
}

int layer_setup(Sockbuf_IO_Desc* sbiod, void* arg) {
    sbiod->sbiod_pvt = arg;
    return 0;
}

int layer_remove(Sockbuf_IO_Desc*) { return 0; }

int layer_ctrl(Sockbuf_IO_Desc*, int, void*) { return 0; }  // passes every option on

ber_slen_t layer_read(Sockbuf_IO_Desc* sbiod, void* buf, ber_len_t len) {
    Watch& watch = *static_cast<Watch*>(sbiod->sbiod_pvt);
    if (!lower_ready(sbiod) && !wait_ready(sbiod, POLLIN, watch)) return -1;
    const ber_slen_t n = LBER_SBIOD_READ_NEXT(sbiod, buf, len);
    if (watch.sniff && n >= 0) {
        // An LDAP message starts with a SEQUENCE (0x30); a TLS record with
        // its type (alert 0x15, handshake 0x16) and major version 3.
        const auto* bytes = static_cast<const unsigned char*>(buf);
        if (n == 0) {
            watch.report->closed_early = true;
        } else {
            watch.report->tls_answer = (bytes[0] == 0x15 || bytes[0] == 0x16) && (n < 2 || bytes[1] == 0x03);
        }
        watch.sniff = false;
    }
    return n;
}

ber_slen_t layer_write(Sockbuf_IO_Desc* sbiod, void* buf, ber_len_t len) {
    Watch& watch = *static_cast<Watch*>(sbiod->sbiod_pvt);
    if (!wait_ready(sbiod, POLLOUT, watch)) return -1;
    return LBER_SBIOD_WRITE_NEXT(sbiod, buf, len);
}

Sockbuf_IO deadline_layer = {layer_setup, layer_remove, layer_ctrl, layer_read, layer_write, nullptr};

Sockbuf* socket_buffer(LDAP* ld) {
    Sockbuf* sb = nullptr;
    if (ldap_get_option(ld, LDAP_OPT_SOCKBUF, &sb) != LDAP_OPT_SUCCESS) return nullptr;
    return sb;
}

void attach(Sockbuf* sb, Watch& watch) {
    if (sb && ber_sockbuf_ctrl(sb, LBER_SB_OPT_HAS_IO, &deadline_layer) <= 0) {
        ber_sockbuf_add_io(sb, &deadline_layer, kLevel, &watch);
    }
}

// A handle's connect callbacks, and the server that a set-up step last
// connected it to (for examine_certificate).
struct HandleWatch {
    ldap_conncb callbacks;
    char url[kServerSize] = "";
    char host[kServerSize] = "";
};

// Called by libldap once a socket of the handle is connected, before any
// TLS handshake on it.
int on_connect(LDAP* ld, Sockbuf* sb, LDAPURLDesc* srv, struct sockaddr*, struct ldap_conncb* ctx) {
    Watch* watch = current;
    if (watch && watch->ld == ld) {
        watch->connected = true;
        attach(sb, *watch);
        auto* handle = static_cast<HandleWatch*>(ctx->lc_arg);
        const char* host = srv && srv->lud_host && *srv->lud_host ? srv->lud_host : "localhost";
        const char* scheme = srv && srv->lud_scheme ? srv->lud_scheme : "ldap";
        const bool bracket = strchr(host, ':') != nullptr;  // IPv6
        snprintf(handle->host, sizeof handle->host, "%s", host);
        snprintf(handle->url, sizeof handle->url, "%s://%s%s%s:%d", scheme, bracket ? "[" : "", host,
                 bracket ? "]" : "", srv ? srv->lud_port : 0);
    }
    return 0;
}

// The watches by handle, for a step that connects nothing (StartTLS).
std::mutex handles_mu;
std::unordered_map<LDAP*, HandleWatch*> handles;

HandleWatch* handle_watch(LDAP* ld) {
    std::lock_guard<std::mutex> lock(handles_mu);
    auto found = handles.find(ld);
    return found == handles.end() ? nullptr : found->second;
}

void on_close(LDAP* ld, Sockbuf* sb, struct ldap_conncb* ctx) {
    if (sb) return;
    // Without a socket buffer: the handle is being freed.
    {
        std::lock_guard<std::mutex> lock(handles_mu);
        handles.erase(ld);
    }
    delete static_cast<HandleWatch*>(ctx->lc_arg);
}

// One step: its deadline, the layer and the callback's view of it, and the
// handle's network timeout (which libldap's TCP connect and its choice of
// a non-blocking handshake go by) as it was before.
class Step {
public:
    Step(LDAP* ld, double deadline, SetupReport& report, Stage stage) : ld_(ld) {
        report = SetupReport{};
        report.stage = stage;
        struct timeval* tv = nullptr;
        if (ldap_get_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &tv) == LDAP_OPT_SUCCESS && tv) {
            saved_ = *tv;
            ldap_memfree(tv);
        }
        const bool configured = saved_.tv_sec >= 0;
        if (deadline < 0 && configured) deadline = monotonic_now() + saved_.tv_sec + saved_.tv_usec / 1e6;
        watch_.ld = ld;
        watch_.deadline = deadline;
        watch_.report = &report;
        report.deadline = deadline;
        if (deadline >= 0) report.limit = deadline - monotonic_now();
        current = &watch_;
    }
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;
    ~Step() {
        current = nullptr;
        if (Sockbuf* sb = socket_buffer(ld_)) ber_sockbuf_remove_io(sb, &deadline_layer, kLevel);
        if (changed_) ldap_set_option(ld_, LDAP_OPT_NETWORK_TIMEOUT, &saved_);
    }

    Watch& watch() { return watch_; }
    bool bounded() const { return watch_.deadline >= 0; }
    // The time left, 0 once it is over (-1 without a deadline).
    double left() const {
        if (!bounded()) return -1;
        const double left = watch_.deadline - monotonic_now();
        return left > 0 ? left : 0;
    }
    // False (the report says timed out) once the deadline has passed.
    bool time_left() {
        if (bounded() && left() <= 0) {
            watch_.report->timed_out = true;
            return false;
        }
        return true;
    }
    // libldap's network timeout: the time left.
    void limit_network() {
        if (!bounded()) return;
        struct timeval tv = to_timeval(left());
        if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
        if (ldap_set_option(ld_, LDAP_OPT_NETWORK_TIMEOUT, &tv) == LDAP_OPT_SUCCESS) changed_ = true;
    }

private:
    LDAP* ld_;
    Watch watch_;
    struct timeval saved_ = {-1, 0};
    bool changed_ = false;
};

// The final answer of `msgid` within the time left: LDAP_SUCCESS with the
// message in `*res`, LDAP_TIMEOUT (abandoned), or libldap's code.
int await_answer(LDAP* ld, int msgid, Step& step, LDAPMessage** res) {
    *res = nullptr;
    struct timeval tv, *wait = nullptr;
    if (step.bounded()) {
        tv = to_timeval(step.left());
        wait = &tv;
    }
    const int n = ldap_result(ld, msgid, LDAP_MSG_ALL, wait, res);
    if (n == 0) {
        step.watch().report->timed_out = true;
        ldap_abandon_ext(ld, msgid, nullptr, nullptr);
        return LDAP_TIMEOUT;
    }
    if (n < 0 || !*res) {
        int code = LDAP_SERVER_DOWN;
        ldap_get_option(ld, LDAP_OPT_RESULT_CODE, &code);
        return code != LDAP_SUCCESS ? code : LDAP_SERVER_DOWN;
    }
    return LDAP_SUCCESS;
}

void read_certificate(const struct berval& der, const char* host, CertificateFindings& out) {
    gnutls_x509_crt_t crt;
    if (gnutls_x509_crt_init(&crt) < 0) return;
    gnutls_datum_t data = {reinterpret_cast<unsigned char*>(der.bv_val), static_cast<unsigned>(der.bv_len)};
    if (gnutls_x509_crt_import(crt, &data, GNUTLS_X509_FMT_DER) >= 0) {
        const time_t now = time(nullptr);
        const time_t until = gnutls_x509_crt_get_expiration_time(crt);
        const time_t from = gnutls_x509_crt_get_activation_time(crt);
        out.examined = true;
        out.other_host = gnutls_x509_crt_check_hostname2(crt, host, 0) == 0;
        out.expired = until != static_cast<time_t>(-1) && until < now;
        out.not_yet_valid = from != static_cast<time_t>(-1) && from > now;
    }
    gnutls_x509_crt_deinit(crt);
}

// The interaction callback of a non-interactive SASL bind: every prompt is
// answered from the caller's values, or the mechanism's default, or empty.
int answer_prompts(LDAP*, unsigned, void* defaults, void* prompts) {
    const auto* secrets = static_cast<const SaslSecrets*>(defaults);
    for (auto* prompt = static_cast<sasl_interact_t*>(prompts); prompt->id != SASL_CB_LIST_END; ++prompt) {
        const char* answer = nullptr;
        size_t size = 0;
        switch (prompt->id) {
        case SASL_CB_AUTHNAME: answer = secrets->user; break;
        case SASL_CB_USER: answer = secrets->authzid; break;
        case SASL_CB_GETREALM: answer = secrets->realm; break;
        case SASL_CB_PASS:
            answer = secrets->password;
            size = secrets->password_size;
            break;
        default: break;
        }
        if (answer && prompt->id != SASL_CB_PASS) size = strlen(answer);
        if (!answer && prompt->defresult) {
            answer = prompt->defresult;
            size = strlen(answer);
        }
        if (!answer) answer = "";
        prompt->result = answer;
        prompt->len = static_cast<unsigned>(size);
    }
    return LDAP_SUCCESS;
}

}  // namespace

double monotonic_now() noexcept {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int watch_connects(LDAP* ld) noexcept {
    auto* handle = new (std::nothrow) HandleWatch;
    if (!handle) return LDAP_NO_MEMORY;
    handle->callbacks = ldap_conncb{on_connect, on_close, handle};
    try {
        std::lock_guard<std::mutex> lock(handles_mu);
        handles[ld] = handle;
    } catch (...) {
        delete handle;
        return LDAP_NO_MEMORY;
    }
    const int rc = ldap_set_option(ld, LDAP_OPT_CONNECT_CB, &handle->callbacks);
    if (rc != LDAP_OPT_SUCCESS) {
        std::lock_guard<std::mutex> lock(handles_mu);
        handles.erase(ld);
        delete handle;
    }
    return rc;
}

int connect(LDAP* ld, double deadline, SetupReport& report) noexcept {
    Step step(ld, deadline, report, Stage::kTcp);
    if (!step.time_left()) return report.rc = LDAP_TIMEOUT;
    step.limit_network();
    errno = 0;
    const int rc = ldap_connect(ld);
    report.saved_errno = errno;
    report.rc = rc;
    if (rc != LDAP_SUCCESS) {
        if (step.watch().connected) {
            report.stage = Stage::kHandshake;
        } else if (report.saved_errno == ETIMEDOUT || (step.bounded() && step.left() <= 0)) {
            report.timed_out = true;
        }
    }
    return rc;
}

int start_tls(LDAP* ld, double deadline, SetupReport& report) noexcept {
    Step step(ld, deadline, report, Stage::kStartTls);
    // What ldap_start_tls_s does, with the answer waited for under the
    // deadline and the two halves told apart.
    if (ldap_tls_inplace(ld)) return report.rc = LDAP_LOCAL_ERROR;
    if (!step.time_left()) return report.rc = LDAP_TIMEOUT;
    step.watch().sniff = true;
    attach(socket_buffer(ld), step.watch());
    int msgid = 0;
    int rc = ldap_extended_operation(ld, LDAP_EXOP_START_TLS, nullptr, nullptr, nullptr, &msgid);
    LDAPMessage* res = nullptr;
    if (rc == LDAP_SUCCESS) rc = await_answer(ld, msgid, step, &res);
    if (rc == LDAP_SUCCESS) {
        int code = LDAP_SUCCESS;
        // Leaves the server's code and text in the handle's error state.
        rc = ldap_parse_result(ld, res, &code, nullptr, nullptr, nullptr, nullptr, 1);
        if (rc == LDAP_SUCCESS) rc = code;
    }
    step.watch().sniff = false;
    if (rc != LDAP_SUCCESS) return report.rc = rc;
    report.stage = Stage::kHandshake;
    if (!step.time_left()) return report.rc = LDAP_TIMEOUT;
    step.limit_network();
    errno = 0;
    rc = ldap_install_tls(ld);
    report.saved_errno = errno;
    return report.rc = rc;
}

int sasl_bind(LDAP* ld, const char* mechanism, const SaslSecrets& secrets, LDAPControl** ctrls, double deadline,
              SetupReport& report, LDAPControl*** response) noexcept {
    Step step(ld, deadline, report, Stage::kBind);
    // ldap_sasl_interactive_bind_s's loop, each answer waited for with the
    // time that is left rather than the whole timeout again.
    LDAPMessage* res = nullptr;
    const char* mechanism_used = nullptr;
    int msgid = 0;
    int rc;
    LDAPControl** last = nullptr;  // the response controls of the latest answer
    for (;;) {
        if (res && response) {
            ldap_controls_free(last);
            last = nullptr;
            int code = 0;
            ldap_parse_result(ld, res, &code, nullptr, nullptr, nullptr, &last, 0);
        }
        rc = ldap_sasl_interactive_bind(ld, nullptr, mechanism, ctrls, nullptr, LDAP_SASL_QUIET, answer_prompts,
                                        const_cast<SaslSecrets*>(&secrets), res, &mechanism_used, &msgid);
        ldap_msgfree(res);
        res = nullptr;
        if (rc != LDAP_SASL_BIND_IN_PROGRESS) break;
        if (!step.time_left()) {
            ldap_abandon_ext(ld, msgid, nullptr, nullptr);
            rc = LDAP_TIMEOUT;
            break;
        }
        rc = await_answer(ld, msgid, step, &res);
        if (rc != LDAP_SUCCESS) break;
    }
    if (response && rc == LDAP_SUCCESS) {
        *response = last;
    } else {
        ldap_controls_free(last);
    }
    return report.rc = rc;
}

void examine_certificate(LDAP* ld, bool start_tls, double deadline, CertificateFindings& out) noexcept {
    out = CertificateFindings{};
    char url[kServerSize];
    {
        HandleWatch* handle = handle_watch(ld);
        if (!handle || !*handle->url) return;
        snprintf(url, sizeof url, "%s", handle->url);
        snprintf(out.host, sizeof out.host, "%s", handle->host);
    }
    const double cap = monotonic_now() + 5;
    if (deadline < 0 || deadline > cap) deadline = cap;
    LDAP* other = nullptr;
    if (initialize(&other, url, false, -1) != LDAP_SUCCESS) return;
    TlsSettings unchecked;
    unchecked.require_cert = LDAP_OPT_X_TLS_NEVER;
    SetupReport report;
    struct berval der = {0, nullptr};
    if (apply_tls(other, unchecked) == LDAP_SUCCESS && connect(other, deadline, report) == LDAP_SUCCESS &&
        (!start_tls || v3::start_tls(other, deadline, report) == LDAP_SUCCESS) &&
        ldap_get_option(other, LDAP_OPT_X_TLS_PEERCERT, &der) == LDAP_OPT_SUCCESS && der.bv_val) {
        read_certificate(der, out.host, out);
        ldap_memfree(der.bv_val);
    }
    ldap_unbind_ext(other, nullptr, nullptr);
}

}  // namespace orvel::adapter::v3
