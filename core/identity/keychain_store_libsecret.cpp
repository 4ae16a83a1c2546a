// The Secret Service store and the keychain probe, over libsecret's synchronous calls. Each call
// runs on the caller's thread under a deadline that cancels it; nothing asks for an unlock.
#include <libsecret/secret.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/identity/keychain_store.hpp"

namespace vazodizovo {
namespace {

// Deleter that calls the given free function and skips null.
template <typename T, void (*Free)(T*)>
struct GFree {
    void operator()(T* p) const noexcept {
        if (p != nullptr) {
            Free(p);
        }
    }
};
// Deleter that drops one GObject reference and skips null.
template <typename T>
struct GObjectFree {
    void operator()(T* p) const noexcept {
        if (p != nullptr) {
            g_object_unref(p);
        }
    }
};
// Frees the list and unrefs every item in it.
void freeItemList(GList* list) {
    g_list_free_full(list, g_object_unref);
}
void freeString(gchar* s) {
    g_free(s);
}
void freeValue(SecretValue* v) {
    secret_value_unref(v);
}

using ErrorPtr = std::unique_ptr<GError, GFree<GError, g_error_free>>;
using HashPtr = std::unique_ptr<GHashTable, GFree<GHashTable, g_hash_table_unref>>;
using ValuePtr = std::unique_ptr<SecretValue, GFree<SecretValue, freeValue>>;
using ItemListPtr = std::unique_ptr<GList, GFree<GList, freeItemList>>;
using GStringPtr = std::unique_ptr<gchar, GFree<gchar, freeString>>;
using ServicePtr = std::unique_ptr<SecretService, GObjectFree<SecretService>>;
using CollectionPtr = std::unique_ptr<SecretCollection, GObjectFree<SecretCollection>>;

// GError codes of 0 exist in some domains; a failure must never read as success.
std::int32_t statusOf(const GError* error) {
    // A missing error or a code of 0 becomes -1, so a failure always carries a nonzero status.
    if (error == nullptr || error->code == 0) {
        return -1;
    }
    return static_cast<std::int32_t>(error->code);
}

// Taking ownership of raw frees it while the exception unwinds. The operation name passed here is
// what probeFailure later matches.
[[noreturn]] void fail(GError* raw, const char* operation) {
    ErrorPtr error(raw);
    throw SecretStoreError::keychain(statusOf(error.get()), operation);
}

// Built once. SECRET_SCHEMA_DONT_MATCH_NAME makes matching use the attributes only, not the schema
// name. The entry with a null name ends the attribute list.
const SecretSchema* schema() {
    static const SecretSchema instance = [] {
        SecretSchema s{};
        s.name = "ovane.vaviri.Secret";
        s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &instance;
}

// A null account leaves the key out, so a search matches every item of the service, as accounts()
// needs. The keys are literals, and the values point into the caller's strings, so the table must
// not outlive them.
HashPtr attributesFor(const std::string& service, const std::string* account) {
    HashPtr attributes(g_hash_table_new(g_str_hash, g_str_equal));
    // The table does not own its strings: they outlive it in the caller's frame.
    g_hash_table_insert(attributes.get(), const_cast<char*>("service"),
                        const_cast<char*>(service.c_str()));
    if (account != nullptr) {
        g_hash_table_insert(attributes.get(), const_cast<char*>("account"),
                            const_cast<char*>(account->c_str()));
    }
    return attributes;
}

// Cancels the call in progress once the time-out has passed.
class Deadline {
  public:
    // The watchdog thread waits up to timeout for done_, and the predicate guards against spurious
    // wake-ups. If the time runs out first, it cancels the GCancellable that the pending libsecret
    // call was given. The thread starts only after every other member is initialised, because
    // watchdog_ is declared last.
    explicit Deadline(std::chrono::milliseconds timeout) : cancellable_(g_cancellable_new()) {
        watchdog_ = std::thread([this, timeout] {
            std::unique_lock guard(lock_);
            if (!done_cv_.wait_for(guard, timeout, [this] { return done_; })) {
                g_cancellable_cancel(cancellable_.get());
            }
        });
    }
    // Setting done_ under the lock and notifying wakes the watchdog early, and join() waits for
    // it. This ensures the thread never touches cancellable_ after it is freed, since cancellable_
    // is destroyed last.
    ~Deadline() {
        {
            std::lock_guard guard(lock_);
            done_ = true;
        }
        done_cv_.notify_one();
        watchdog_.join();
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    GCancellable* cancellable() const noexcept { return cancellable_.get(); }

  private:
    std::unique_ptr<GCancellable, GObjectFree<GCancellable>> cancellable_;
    std::mutex lock_;
    std::condition_variable done_cv_;
    bool done_ = false;
    std::thread watchdog_;
};

// SECRET_SERVICE_OPEN_SESSION opens the session needed to read and store secret values. A null
// service throws, and an error left beside a valid service is freed and ignored.
ServicePtr connect(const Deadline& deadline) {
    GError* error = nullptr;
    ServicePtr service(
        secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, deadline.cancellable(), &error));
    if (!service) {
        fail(error, "secret_service_get_sync");
    }
    if (error != nullptr) {
        g_error_free(error);
    }
    return service;
}

// A null list without an error means nothing matched.
ItemListPtr search(SecretService* service, GHashTable* attributes, const Deadline& deadline,
                   const char* operation) {
    GError* error = nullptr;
    // No SECRET_SEARCH_UNLOCK: locked items come back locked instead of raising a prompt.
    ItemListPtr items(secret_service_search_sync(service, schema(), attributes, SECRET_SEARCH_ALL,
                                                 deadline.cancellable(), &error));
    if (error != nullptr) {
        fail(error, operation);
    }
    return items;
}

// The default collection, which must exist and be unlocked: creating or unlocking it would
// need a prompt.
std::string writableCollection(SecretService* service, const Deadline& deadline) {
    // SECRET_COLLECTION_NONE loads no items. An absent default alias throws
    // SECRET_ERROR_NO_SUCH_OBJECT and a locked collection throws SECRET_ERROR_IS_LOCKED, each
    // under an operation name that probeFailure recognises. The returned D-Bus object path is what
    // store() hands to secret_service_store_sync.
    GError* error = nullptr;
    CollectionPtr collection(secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                              SECRET_COLLECTION_NONE,
                                                              deadline.cancellable(), &error));
    if (error != nullptr) {
        fail(error, "secret_collection_for_alias_sync");
    }
    if (!collection) {
        throw SecretStoreError::keychain(SECRET_ERROR_NO_SUCH_OBJECT,
                                         "secret_collection_for_alias_sync");
    }
    if (secret_collection_get_locked(collection.get())) {
        throw SecretStoreError::keychain(SECRET_ERROR_IS_LOCKED, "secret_collection_get_locked");
    }
    return g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection.get()));
}

// The collection is checked before anything else is built. An empty ByteView points
// secret_value_new at a static zero byte with length 0, so it never gets a null pointer. Items are
// labelled "service / account".
void store(SecretService* service, const std::string& serviceName, const std::string& account,
           ByteView data, const Deadline& deadline) {
    std::string collection = writableCollection(service, deadline);
    static const std::uint8_t kEmpty = 0;
    ValuePtr value(
        secret_value_new(reinterpret_cast<const gchar*>(data.empty() ? &kEmpty : data.data()),
                         static_cast<gssize>(data.size()), "application/octet-stream"));
    HashPtr attributes = attributesFor(serviceName, &account);
    std::string label = serviceName + " / " + account;
    GError* error = nullptr;
    if (!secret_service_store_sync(service, schema(), attributes.get(), collection.c_str(),
                                   label.c_str(), value.get(), deadline.cancellable(), &error)) {
        fail(error, "secret_service_store_sync");
    }
}

// The attributes name both service and account, so only that account's items are cleared.
void clear(SecretService* service, const std::string& serviceName, const std::string& account,
           const Deadline& deadline) {
    HashPtr attributes = attributesFor(serviceName, &account);
    GError* error = nullptr;
    // FALSE without an error means that nothing matched, which is fine.
    if (!secret_service_clear_sync(service, schema(), attributes.get(), deadline.cancellable(),
                                   &error) &&
        error != nullptr) {
        fail(error, "secret_service_clear_sync");
    }
}

}  // namespace

SecretServiceStore::SecretServiceStore(std::string service, std::chrono::milliseconds timeout)
    : service_(std::move(service)), timeout_(timeout) {}

// Each call connects anew under its own deadline. No match gives nullopt. Matches that are all
// locked give SECRET_ERROR_IS_LOCKED rather than a prompt. When several match, the first unlocked
// one is used, and its secret is loaded explicitly because the search did not load values.
std::optional<Bytes> SecretServiceStore::read(const std::string& account) {
    Deadline deadline(timeout_);
    ServicePtr service = connect(deadline);
    HashPtr attributes = attributesFor(service_, &account);
    ItemListPtr items =
        search(service.get(), attributes.get(), deadline, "secret_service_search_sync");
    if (!items) {
        return std::nullopt;
    }
    SecretItem* unlocked = nullptr;
    for (GList* node = items.get(); node != nullptr; node = node->next) {
        auto* item = static_cast<SecretItem*>(node->data);
        if (!secret_item_get_locked(item)) {
            unlocked = item;
            break;
        }
    }
    if (unlocked == nullptr) {
        throw SecretStoreError::keychain(SECRET_ERROR_IS_LOCKED, "secret_service_search_sync");
    }
    GError* error = nullptr;
    if (!secret_item_load_secret_sync(unlocked, deadline.cancellable(), &error)) {
        fail(error, "secret_item_load_secret_sync");
    }
    ValuePtr value(secret_item_get_secret(unlocked));
    // A successful load that still yields no value is reported as corruption of that account.
    if (!value) {
        throw SecretStoreError::corrupted(account);
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    ByteView view(reinterpret_cast<const std::uint8_t*>(bytes), length);
    // The value is copied into Bytes before ValuePtr releases the SecretValue.
    return Bytes(view.begin(), view.end());
}

// Goes through store(), so a locked or absent default collection makes the write fail.
void SecretServiceStore::write(ByteView data, const std::string& account) {
    Deadline deadline(timeout_);
    ServicePtr service = connect(deadline);
    store(service.get(), service_, account, data, deadline);
}

void SecretServiceStore::remove(const std::string& account) {
    Deadline deadline(timeout_);
    ServicePtr service = connect(deadline);
    clear(service.get(), service_, account, deadline);
}

// Searching by service alone matches every item with that service attribute. Items without an
// account attribute are skipped, and duplicate names collapse in the set.
std::set<std::string> SecretServiceStore::accounts() {
    Deadline deadline(timeout_);
    ServicePtr service = connect(deadline);
    HashPtr attributes = attributesFor(service_, nullptr);
    ItemListPtr items =
        search(service.get(), attributes.get(), deadline, "secret_service_search_sync(all)");
    std::set<std::string> out;
    for (GList* node = items.get(); node != nullptr; node = node->next) {
        HashPtr itemAttributes(secret_item_get_attributes(static_cast<SecretItem*>(node->data)));
        if (!itemAttributes) {
            continue;
        }
        const auto* account =
            static_cast<const gchar*>(g_hash_table_lookup(itemAttributes.get(), "account"));
        if (account != nullptr) {
            out.insert(account);
        }
    }
    return out;
}

namespace {

// What a failed probe met, for the person's support lines: the operation that failed says it.
std::string probeFailure(const SecretStoreError& error) {
    // Tells failures apart by the operation name each throw site passes. The lock check gets a
    // fixed text, and any other operation reads as a refused test write.
    const auto& operation = error.detail();
    if (operation == "secret_service_get_sync") {
        return "aucun Service de secrets ne répond sur le bus de la session (" +
               error.description() + ")";
    }
    if (operation == "secret_collection_for_alias_sync") {
        return "le Service de secrets n'a pas de trousseau par défaut (" + error.description() +
               ")";
    }
    if (operation == "secret_collection_get_locked") {
        return "le trousseau par défaut du Service de secrets est verrouillé";
    }
    return "le Service de secrets a refusé l'écriture d'essai (" + error.description() + ")";
}

}  // namespace

// The random UUID gives each probe its own account. Connection and write failures are both caught,
// and a zero error status becomes -1, so the status is 0 only when the write succeeded. Example:
// with no Secret Service on the bus, connect throws under "secret_service_get_sync", the failure
// reads "aucun Service de secrets ne répond…", and the clean-up fails silently. The clean-up
// always runs with a fresh deadline, and its errors are swallowed so only the write decides the
// outcome.
KeychainProbe::Outcome KeychainProbe::probe(const std::string& service,
                                            std::chrono::milliseconds timeout) {
    GStringPtr uuid(g_uuid_string_random());
    const std::string account = std::string(kAccountPrefix) + uuid.get();
    Outcome outcome;
    auto failed = [&outcome](const SecretStoreError& error) {
        outcome.status = error.status() != 0 ? error.status() : -1;
        outcome.failure = probeFailure(error);
    };
    try {
        Deadline deadline(timeout);
        ServicePtr connection = connect(deadline);
        try {
            store(connection.get(), service, account, asBytes(kValue), deadline);
        } catch (const SecretStoreError& error) {
            failed(error);
        }
    } catch (const SecretStoreError& error) {
        failed(error);
    }
    // The probe never leaves its item behind, whatever the write did; a fresh deadline so that
    // a write that timed out still gets its clean-up attempt.
    try {
        Deadline deadline(timeout);
        ServicePtr connection = connect(deadline);
        clear(connection.get(), service, account, deadline);
    } catch (const SecretStoreError&) {
    }
    return outcome;
}

// Runs a full probe, including its clean-up, and keeps only the status.
std::int32_t KeychainProbe::run(const std::string& service, std::chrono::milliseconds timeout) {
    return probe(service, timeout).status;
}

}  // namespace vazodizovo
