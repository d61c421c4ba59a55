// Catalogue pictures: posters, big home-page pictures, ad pictures and app icons, downloaded as
// request type 11 into files of the temporary folder, each with its Last-Modified record.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "common/qv_define.h"
#include "movie_data_internal.h"

namespace {

// Ad pictures count as big only as POSTER_AD_BIG; POSTER_AD follows the rules of normal pictures.
bool is_big(int32_t kind) {
  return kind == POSTER_BIG || kind == POSTER_AD_BIG;
}

// The picture's file (and record) name in the temporary folder.
std::string poster_name(int32_t id, int32_t episode, int32_t kind) {
  // An episode number other than -1 decides the name alone and the kind is ignored: id 12 with
  // episode 3 gives "movie/12/episode/3.jpg" for every kind. The name serves both as the file's
  // relative path and as the key of its Last-Modified record, so changing a pattern orphans the
  // pictures and records already stored.
  char name[128];
  if (episode != -1)
    snprintf(name, sizeof name, "movie/%d/episode/%d.jpg", id, episode);
  else if (kind == POSTER_FILM)
    snprintf(name, sizeof name, "movie/%d/pic/poster.jpg", id);
  else if (kind == POSTER_BIG)
    snprintf(name, sizeof name, "big_poster/%d.jpg", id);
  else if (kind == POSTER_AD_BIG)
    snprintf(name, sizeof name, "ads/%d/big_poster.jpg", id);
  else if (kind == POSTER_AD)
    snprintf(name, sizeof name, "ads/%d/poster.jpg", id);
  else
    snprintf(name, sizeof name, "rmd_app/%d/rmd_app_icon.jpg", id);
  return name;
}

// Puts the episode in the upper 32 bits and the id in the lower 32. The casts through uint32_t
// stop a negative number from spreading its sign bits into the other half: id 5 with episode -1
// gives 0xFFFFFFFF00000005.
uint64_t poster_key(int32_t id, int32_t episode) {
  return uint64_t(uint32_t(id)) | uint64_t(uint32_t(episode)) << 32;
}

// Subtracts the smaller time from the larger, because an unsigned difference would wrap. A record
// stamped ahead of the clock thus counts by its gap as well: 100 and 130 give 30 in either order.
int64_t distance(uint64_t a, uint64_t b) {
  return a > b ? int64_t(a - b) : int64_t(b - a);
}

// Takes an address (or its double-resolution form on a scale-2 display) when it is not empty.
bool take(const vstring &plain, const vstring *retina, std::string *out) {
  // The plain address decides: when it is empty the entry is refused, even if a double-resolution
  // address is set.
  if (vstring_is_null(&plain)) return false;
  const vstring *use = &plain;
  if (retina != nullptr && movie_data_display_scale() == 2 && !vstring_is_null(retina))
    use = retina;
  // An address that is too long is refused before *out is written, so a search can go on to the
  // next entry with *out untouched.
  if (vstring_len(use) > MOVIE_DATA_URL_MAX) return false;
  *out = vstring_cstr(use);
  return true;
}

// Stops at the first entry that both matches and yields an address; a matching entry without a
// usable address does not end the search. T must be the type the list really holds, since the cast
// is unchecked.
template <typename T, typename Match, typename Take>
bool walk(const LIST &list, Match match, Take pick) {
  for (LIST_NODE *n = LIST_BEGIN(list); n != LIST_END(list); n = LIST_NEXT(n)) {
    T *e = static_cast<T *>(LIST_VALUE(n));
    if (match(e) && pick(e)) return true;
  }
  return false;
}

}  // namespace

// The picture's address from the stored records, or false.
bool _movie_data_get_movie_poster_url(int32_t id, int32_t episode, int32_t kind, std::string *out) {
  // The store must exist here; movie_data_get_movie_poster checks it before calling.
  MovieDataStore *s = gp_movie_data;
  // Episode pictures come only from the stored episode list, and only while that list belongs to
  // the film asked for. The kind plays no part.
  if (episode != -1) {
    if (s->episodes == nullptr || s->episodes->movie_id != id) return false;
    return walk<MovieEpisode>(
        s->episodes->episodes, [&](MovieEpisode *e) { return e->episode_index == episode; },
        [&](MovieEpisode *e) { return take(e->url_episode_poster, nullptr, out); });
  }
  // Generic, so that one test serves every entry type with a movie_id field.
  auto film = [&](auto *e) { return e->movie_id == id; };
  // The kind only chooses where the search starts; a step that finds nothing falls through to the
  // ones below. POSTER_AD_BIG, for example, skips the film and home-page records, then tries
  // home-page ads, promoted ads and app icons. The order of the cases is therefore the order of
  // preference.
  switch (kind) {
    case POSTER_FILM:
      if (s->detail != nullptr && s->detail->movie_id == id &&
          take(s->detail->url_poster, &s->detail->url_poster_retina, out))
        return true;
      if (s->home_page != nullptr) {
        HomePageFrame *h = s->home_page;
        auto poster = [&](HomePageMovie *m) {
          return take(m->url_movie_poster, &m->url_movie_poster_retina, out);
        };
        if (walk<HomePageMovie>(h->big_posters, film, poster)) return true;
        for (LIST_NODE *r = LIST_BEGIN(h->recommends); r != LIST_END(h->recommends);
             r = LIST_NEXT(r))
          if (walk<HomePageMovie>(static_cast<HomePageRecommend *>(LIST_VALUE(r))->movies, film,
                                  poster))
            return true;
        if (walk<HomePageRankingMovie>(h->ranking, film, [&](HomePageRankingMovie *m) {
              return take(m->url_movie_poster, nullptr, out);
            }))
          return true;
      }
      {
        auto info = [&](MovieInfo *m) { return take(m->url_poster, &m->url_poster_retina, out); };
        if (s->movie_list != nullptr && walk<MovieInfo>(s->movie_list->movies, film, info))
          return true;
        if (s->related != nullptr &&
            walk<RelatedMovie>(s->related->movies, film, [&](RelatedMovie *m) {
              return take(m->url_poster, &m->url_poster_retina, out);
            }))
          return true;
        if (s->search_result != nullptr &&
            (walk<MovieInfo>(s->search_result->results.movies, film, info) ||
             walk<MovieInfo>(s->search_result->recommended.movies, film, info)))
          return true;
      }
      [[fallthrough]];
    case POSTER_BIG:
      if (s->home_page != nullptr &&
          walk<HomePageMovie>(s->home_page->big_posters, film, [&](HomePageMovie *m) {
            return take(m->url_big_poster, &m->url_big_poster_retina, out);
          }))
        return true;
      [[fallthrough]];
    case POSTER_AD_BIG:
      if (s->home_page_ads != nullptr &&
          walk<AdInfo>(
              s->home_page_ads->ads, [&](AdInfo *a) { return ad_info_home_ad_id(a) == id; },
              [&](AdInfo *a) { return take(a->url_big_poster, &a->url_big_poster_retina, out); }))
        return true;
      [[fallthrough]];
    case POSTER_AD:
      // Promoted ads match on their second integer, not the third, and their picture is also taken
      // from url_big_poster.
      if (s->home_page_ads != nullptr &&
          walk<AdInfo>(
              s->home_page_ads->rmd_ads, [&](AdInfo *a) { return ad_info_rmd_ad_id(a) == id; },
              [&](AdInfo *a) { return take(a->url_big_poster, &a->url_big_poster_retina, out); }))
        return true;
      [[fallthrough]];
    case POSTER_APP_ICON:
      return s->rmd_app != nullptr &&
             walk<RmdApp>(
                 s->rmd_app->apps, [&](RmdApp *a) { return a->app_id == id; },
                 [&](RmdApp *a) { return take(a->url_app_icon, nullptr, out); });
    default:
      return false;
  }
}

// Looks only at what is on disk and never starts a download. App icons are refused as an invalid
// kind; 1 means that no picture may be used without asking for it.
int32_t movie_data_try_get_movie_poster(int32_t id, int32_t episode, int32_t kind, vstring *path) {
  if (kind < POSTER_FILM || kind >= POSTER_APP_ICON) return QV_ERR_INVALID_ARGUMENT;
  if (path == nullptr || gp_movie_data == nullptr) return 1;
  std::string name = poster_name(id, episode, kind);
  std::string full = movie_data_folder() + name;
  if (!movie_data_file_exists(full)) return 1;
  bool offline = movie_data_network_status() == 0;
  bool ok = false;
  // A big picture already on disk is accepted only while offline; online, the page has to go
  // through movie_data_get_movie_poster.
  if (is_big(kind) && episode == -1) {
    ok = offline;
  } else if (offline) {
    ok = true;
  } else {
    // The picture is known to exist: its record alone is read.
    LastModifyRecord record{};
    // Online, a normal picture needs a readable record with a time that is not 0 and lies less
    // than the poster span from now. An age equal to the span is already too old, matching the
    // stale test of the getter.
    ok = last_modify_read_record(name.c_str(), &record) == QV_SUCCESS && record.time != 0 &&
         distance(movie_data_now(), record.time) < movie_data_poster_span();
  }
  if (!ok) return 1;
  vstring_copy_from_cstr(path, full.c_str(), uint32_t(full.size()));
  return 0;
}

namespace {

MovieDataRequest *poster_request(const MovieDataQuery *query, MovieDataCallback callback) {
  MovieDataRequest *req = new (std::nothrow) MovieDataRequest;
  if (req == nullptr) return nullptr;
  req->type = MOVIE_DATA_TYPE_POSTER;
  req->callback = callback;
  req->query = *query;
  // The copied query must not keep pointing to the caller's selection or keyword, as the request
  // outlives the getter's call.
  req->query.selection = nullptr;
  req->query.keyword = vstring{};
  req->result.requester_id = query->requester_id;
  req->result.requester_data = query->requester_data;
  // Points into the request itself, so the result's query is valid only as long as the request
  // lives.
  req->result.query = &req->query;
  req->poster.id = query->movie_id;
  req->poster.episode_index = query->second;
  req->name = poster_name(query->movie_id, query->second, query->picture_kind);
  req->cache_path = movie_data_folder() + req->name;
  snprintf(req->record.name, sizeof req->record.name, "%s", req->name.c_str());
  return req;
}

// Answers through the posted event instead of calling back from inside the getter. Since
// downloaded stays false, movie_data_poster_answer serves the file without renewing its record.
void answer_from_file(MovieDataRequest *req) {
  req->status = MOVIE_DATA_UNCHANGED;
  req->from_cache = true;
  movie_data_post(req);
}

// Downloads into "<file>.tmp" beside the picture; 6 at once when the picture's server is unset.
int32_t start_picture(MovieDataRequest *req, const std::string &url, bool with_ims,
                      uint32_t accept_gzip) {
  std::string base;
  const char *server =
      req->query.picture_kind == POSTER_AD_BIG || req->query.picture_kind == POSTER_AD
          ? "server.service"
          : "server.catalogue";
  if (movie_data_server(server, &base) != 0) {
    // The failure travels as a posted answer and 0 is returned, so the caller must not free the
    // request. A picture already on disk still answers the page.
    req->status = MOVIE_DATA_DOWNLOAD_FAILED;
    movie_data_post(req);
    return 0;
  }
  // Keeping the temporary file in the picture's own folder lets a plain rename put it in place,
  // and the old picture stays usable during the download.
  req->download_path = req->cache_path + ".tmp";
  std::string extra = with_ims ? movie_data_ims_line(req->record) : std::string();
  // Without a conditional request the old text is dropped, so that it cannot be stored again as if
  // it belonged to the new picture.
  if (!with_ims) req->record.last_modified[0] = '\0';
  return movie_data_start_file_job(req, url, extra, accept_gzip);
}

}  // namespace

// A return of 0 means the request was handed on and is answered later through the callback. With
// any other value the request has been freed, or was never made, and no callback follows.
int32_t movie_data_get_movie_poster(const MovieDataQuery *query, MovieDataCallback callback) {
  if (query == nullptr || callback == nullptr) return QV_ERR_INVALID_ARGUMENT;
  int32_t kind = query->picture_kind;
  if (kind < POSTER_FILM || kind > POSTER_APP_ICON) return QV_ERR_INVALID_ARGUMENT;
  MovieDataStore *s = gp_movie_data;
  if (s == nullptr || movie_data_folder().empty()) return -1;
  MovieDataRequest *req = poster_request(query, callback);
  if (req == nullptr) return 1;
  bool exists = movie_data_file_exists(req->cache_path);
  LastModifyRecord record{};
  bool have = last_modify_get_modify_time(req->name.c_str(), &record) == QV_SUCCESS;
  bool with_ims = have && record.last_modified[0] != '\0';
  if (have) req->record = record;
  std::string url;

  // App icons are requested afresh each time: a file on disk is not used as a shortcut, and no
  // Last-Modified line is sent.
  if (kind == POSTER_APP_ICON) {
    req->picture_class = 2;
    if (!_movie_data_get_movie_poster_url(query->movie_id, query->second, kind, &url)) {
      movie_data_request_free(req);
      return 1;
    }
    if (start_picture(req, url, false, 0) != 0) {
      movie_data_request_free(req);
      return 1;
    }
    return 0;
  }

  if (is_big(kind) && query->second == -1) {
    req->picture_class = 1;
    // Age is not considered for big pictures: use_stored 1 takes the file as it is, and any other
    // value asks the server, conditionally when a Last-Modified text is known.
    if (exists && query->use_stored == 1) {
      answer_from_file(req);
      return 0;
    }
    if (!_movie_data_get_movie_poster_url(query->movie_id, query->second, kind, &url)) {
      movie_data_request_free(req);
      return 1;
    }
    if (start_picture(req, url, with_ims, 0) != 0) {
      movie_data_request_free(req);
      return 1;
    }
    return 0;
  }

  // Normal pictures.
  bool stale = !have || record.time == 0 ||
               distance(movie_data_now(), record.time) >= movie_data_poster_span();
  // Only use_stored 0 together with a stale record sends an existing picture to the server. With
  // use_stored 1 even an old file answers at once.
  if (exists && !(query->use_stored == 0 && stale)) {
    answer_from_file(req);
    return 0;
  }
  if (!_movie_data_get_movie_poster_url(query->movie_id, query->second, kind, &url)) {
    // With no address known, an outdated picture is better than none.
    if (exists) {
      answer_from_file(req);
      return 0;
    }
    movie_data_request_free(req);
    return -1;
  }
  req->poster_key = poster_key(query->movie_id, query->second);
  auto found = s->poster_tasks.find(req->poster_key);
  // A request that joins starts no job of its own; the list holds it until the leader ends and
  // frees it.
  if (found != s->poster_tasks.end() && !found->second.empty()) {
    found->second.push_back(req);  // one download answers every waiting page
    return 0;
  }
  // The leader must be the first entry, because the answer and end functions treat index 0 as the
  // leader and start at 1 for the waiting requests.
  s->poster_tasks[req->poster_key].push_back(req);
  req->poster_leader = true;
  if (start_picture(req, url, with_ims, 1) != 0) {
    // The entry has to go before the request is freed; otherwise later requests would join a
    // download that never runs and hold a dangling leader.
    s->poster_tasks.erase(req->poster_key);
    movie_data_request_free(req);
    return 1;
  }
  return 0;
}

void movie_data_poster_answer(MovieDataRequest *req) {
  int32_t status = req->status;
  bool normal = req->picture_class == 0;
  const std::string &tmp = req->download_path;
  bool refresh = false;
  // A temporary file is moved into place for either status, and the page then sees MOVIE_DATA_OK.
  if ((status == MOVIE_DATA_OK || status == MOVIE_DATA_UNCHANGED) && movie_data_file_exists(tmp)) {
    unlink(req->cache_path.c_str());
    if (rename(tmp.c_str(), req->cache_path.c_str()) != 0) {
      status = MOVIE_DATA_FILE_ERROR;
    } else {
      // A 200 answer always renews the record; an unchanged status does so only for a normal
      // picture that has a Last-Modified text.
      refresh = status == MOVIE_DATA_OK || (normal && req->record.last_modified[0] != '\0');
      status = MOVIE_DATA_OK;
    }
  } else if (movie_data_file_exists(req->cache_path)) {
    // A 304, or a failure: the picture already there answers.
    refresh = status == MOVIE_DATA_UNCHANGED && req->downloaded && normal &&
              req->record.last_modified[0] != '\0';
    status = MOVIE_DATA_OK;
  } else {
    status = MOVIE_DATA_NO_FILE;
  }
  // Removes what a failed download or rename left behind; after a successful rename nothing
  // remains under this name.
  if (!tmp.empty()) unlink(tmp.c_str());
  if (refresh) {
    req->record.time = 0;
    last_modify_set_modify_time(&req->record);
  }
  if (status == MOVIE_DATA_OK)
    vstring_copy_from_cstr(&req->poster.path, req->cache_path.c_str(),
                           uint32_t(req->cache_path.size()));
  req->result.status = status;
  req->result.record = &req->poster;
  req->callback_ok = movie_data_call_back(req) == 0;
  // Only the leader of a normal picture has others waiting on it; big pictures and icons never
  // enter poster_tasks.
  if (!normal || !req->poster_leader) return;
  auto found = gp_movie_data->poster_tasks.find(req->poster_key);
  if (found == gp_movie_data->poster_tasks.end()) return;
  // Every page that joined the download gets the same answer, in the order it joined.
  for (size_t i = 1; i < found->second.size(); ++i) {
    MovieDataRequest *waiting = found->second[i];
    vstring_copy(&waiting->poster.path, &req->poster.path);
    waiting->result.status = status;
    waiting->result.record = &waiting->poster;
    movie_data_call_back(waiting);
  }
}

// Must run after the answer, which still reads the waiting requests. It frees them and drops the
// task entry, so the next request for this picture starts a new download; the leader itself is
// left to the caller.
void movie_data_poster_request_end(MovieDataRequest *req) {
  if (!req->poster_leader) return;
  auto found = gp_movie_data->poster_tasks.find(req->poster_key);
  if (found == gp_movie_data->poster_tasks.end()) return;
  for (size_t i = 1; i < found->second.size(); ++i) movie_data_request_free(found->second[i]);
  gp_movie_data->poster_tasks.erase(found);
}
