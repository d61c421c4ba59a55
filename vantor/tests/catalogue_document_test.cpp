// Generated catalogue documents of every kind parse into records that match the generator's
// listing; damaged documents fail cleanly.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "movie_data_xml.h"
#include "temp_dir.h"

namespace {

using Lines = std::multiset<std::string>;

struct Dump {
  Lines lines;
  void put(const std::string &path, const std::string &value) { lines.insert(path + "\t" + value); }
  // Numbers are written in decimal, so a field holding 7 and a text field holding "7" would give
  // the same line; the listing makes no difference between types either.
  void put(const std::string &path, int32_t v) { put(path, std::to_string(v)); }
  // A vstring without any text is written as an empty value, so a field that was not set and one
  // that holds an empty text compare equal here. The helper named text, further down, keeps the
  // two apart.
  void put(const std::string &path, const vstring &v) {
    const char *t = vstring_cstr(&v);
    put(path, std::string(t ? t : ""));
  }
};

// Walks an untyped LIST whose node values are pointers to T. T has to be named by the caller,
// since nothing in the list tells it, and a wrong T would read the entries as something else. The
// callback gets the entry and its path prefix with the closing dot: the second entry of "tabs"
// gets "tabs.1.", to which it adds field names such as "title".
template <typename T, typename F>
void each(const LIST &list, Dump &d, const std::string &path, F f) {
  int i = 0;
  for (LIST_NODE *n = LIST_BEGIN(list); n != LIST_END(list); n = LIST_NEXT(n), ++i)
    f(*static_cast<const T *>(LIST_VALUE(n)), path + "." + std::to_string(i) + ".");
  // Written after the loop, so an empty list still leaves a line, such as "tabs.count" with 0. A
  // list that lost all its entries therefore differs from the listing in this line too.
  d.put(path + ".count", i);
}

// Writes the film fields that lists, search results and detail pages share, then those of one side
// only. The prefix p is empty for a detail page, whose record is the film itself, and like
// "movies.0." for a list entry. Callers add the few fields that their own kind needs beyond this,
// so a field moved in here must be taken out there.
void dump_movie(Dump &d, const MovieInfo &m, const std::string &p, bool detail) {
// The field's name becomes the end of the path and its type picks the put overload. Renaming a
// member of MovieInfo therefore changes the path and breaks the match with the listing.
#define I(f) d.put(p + #f, m.f)
  I(movie_id);
  I(movie_type);
  I(title);
  I(single_intro);
  I(url_poster);
  I(url_poster_retina);
  I(url_comment);
  I(price);
  I(director);
  I(artist);
  I(area);
  I(intro);
  I(intro_movie_id);
  I(short_intro_len);
  I(score);
  I(pay_type);
  I(year);
  I(version_info);
  if (detail) {
    I(display_type);
    I(is_finished);
    I(pic_mode);
    I(episode_count);
    I(can_be_downloaded);
    I(cp);
    I(tags);
    I(multi_episode_url);
    I(related_movie_url);
    I(per_return_count);
    I(update_info);
  } else {
    // These lines appear only for films in lists and search results; a detail page that filled one
    // of these fields would go unnoticed, because its dump leaves them out.
    I(url_movie_detail);
    I(action);
    I(url_action);
  }
#undef I
}

// Turns a record of the given kind into comparable lines. The kind alone decides how the untyped
// pointer is cast, so it must be the one the record was created with. The file name serves only
// the failure message for a kind without a case. Every new kind needs a case whose paths agree
// with those the generator lists.
Lines dump(int32_t type, const void *record, const std::string &file) {
  Dump d;
// For fields at the top level of a record, where the path is just the field name. Entries of lists
// need their prefix and so call put directly.
#define P(r, f) d.put(#f, (r).f)
  switch (type) {
    case MOVIE_DATA_MAIN_FRAME: {
      auto &r = *static_cast<const MainFrame *>(record);
      P(r, rmd_app_url);
      each<MainFrameTab>(r.tabs, d, "tabs", [&](const MainFrameTab &t, const std::string &p) {
        d.put(p + "index", t.index);
        d.put(p + "tab_type", t.tab_type);
        d.put(p + "selected", t.selected);
        d.put(p + "title", t.title);
        d.put(p + "page_url", t.page_url);
        d.put(p + "value", t.value);
      });
      break;
    }
    case MOVIE_DATA_MOVIE_LIST: {
      auto &r = *static_cast<const MovieList *>(record);
      P(r, total_count);
      P(r, start_index);
      P(r, end_index);
      P(r, total_page);
      P(r, current_page);
      P(r, pic_mode);
      P(r, url_next_movie_list);
      P(r, url_prior_movie_list);
      each<MovieInfo>(r.movies, d, "movies", [&](const MovieInfo &m, const std::string &p) {
        dump_movie(d, m, p, false);
        // Lists carry these two fields as well, but dump_movie writes them only for a detail page,
        // so they are added here under the same prefix, as in "movies.0.is_finished".
        d.put(p + "is_finished", m.is_finished);
        d.put(p + "update_info", m.update_info);
      });
      break;
    }
    case MOVIE_DATA_DETAIL: {
      dump_movie(d, *static_cast<const MovieInfo *>(record), "", true);
      break;
    }
    case MOVIE_DATA_EPISODE_LIST: {
      auto &r = *static_cast<const MovieEpisodeList *>(record);
      P(r, movie_id);
      P(r, total_count);
      P(r, start_index);
      P(r, end_index);
      P(r, return_count);
      P(r, total_page);
      P(r, current_page);
      each<MovieEpisode>(
          r.episodes, d, "episodes", [&](const MovieEpisode &e, const std::string &p) {
            d.put(p + "movie_id", e.movie_id);
            d.put(p + "episode_index", e.episode_index);
            d.put(p + "episode_title", e.episode_title);
            d.put(p + "short_intro", e.short_intro);
            d.put(p + "date", e.date);
            d.put(p + "trailertime", e.trailertime);
            d.put(p + "url_episode_poster", e.url_episode_poster);
            // Prefixes nest by simple joining: p already ends in a dot, so the parts of the first
            // episode go under "episodes.0.parts", and its second part gives q the value
            // "episodes.0.parts.1.".
            each<MoviePart>(e.parts, d, p + "parts", [&](const MoviePart &m, const std::string &q) {
              d.put(q + "part_index", m.part_index);
              d.put(q + "movie_id", m.movie_id);
              d.put(q + "episode_index", m.episode_index);
              // All four slots are written whether the document filled them or not, so the listing
              // has to name the unfilled ones too. A play address that lands in the wrong slot
              // shows up as one missing and one unexpected line.
              for (int s = 0; s < 4; ++s) {
                const std::string u = q + "urls." + std::to_string(s) + ".";
                d.put(u + "display_level", m.urls[s].display_level);
                d.put(u + "url_play", m.urls[s].url_play);
                d.put(u + "url_download", m.urls[s].url_download);
              }
            });
          });
      break;
    }
    case MOVIE_DATA_COMMENTS: {
      auto &r = *static_cast<const MovieCommentList *>(record);
      P(r, movie_id);
      P(r, total_count);
      P(r, start_index);
      P(r, end_index);
      P(r, total_page);
      P(r, current_page);
      P(r, url_next_movie_reviews);
      P(r, url_prior_movie_reviews);
      each<MovieComment>(r.reviews, d, "reviews", [&](const MovieComment &c, const std::string &p) {
        d.put(p + "movie_id", c.movie_id);
        d.put(p + "review_index", c.review_index);
        d.put(p + "review_title", c.review_title);
        d.put(p + "review_content", c.review_content);
        d.put(p + "author", c.author);
        d.put(p + "date", c.date);
        d.put(p + "star", c.star);
        d.put(p + "recommend", c.recommend);
      });
      break;
    }
    case MOVIE_DATA_RELATED: {
      auto &r = *static_cast<const RelatedMovieList *>(record);
      P(r, movie_id);
      P(r, total_count);
      P(r, start_index);
      P(r, end_index);
      P(r, total_page);
      P(r, current_page);
      P(r, url_next_multi_parts);
      P(r, url_pre_multi_parts);
      each<RelatedMovie>(r.movies, d, "movies", [&](const RelatedMovie &m, const std::string &p) {
        d.put(p + "movie_id", m.movie_id);
        d.put(p + "title", m.title);
        d.put(p + "single_intro", m.single_intro);
        d.put(p + "url_poster", m.url_poster);
        d.put(p + "url_poster_retina", m.url_poster_retina);
        d.put(p + "url_movie_detail", m.url_movie_detail);
        d.put(p + "score", m.score);
      });
      break;
    }
    case MOVIE_DATA_SEARCH_PAGE: {
      auto &r = *static_cast<const SearchPageInfo *>(record);
      P(r, url_query);
      each<SearchType>(r.types, d, "types", [&](const SearchType &t, const std::string &p) {
        d.put(p + "url_value", t.url_value);
        d.put(p + "name", t.name);
        d.put(p + "code", t.code);
      });
      each<SearchFilter>(r.filters, d, "filters", [&](const SearchFilter &f, const std::string &p) {
        d.put(p + "value", f.value);
        d.put(p + "total_count", f.total_count);
        d.put(p + "start_index", f.start_index);
        d.put(p + "end_index", f.end_index);
        d.put(p + "total_page", f.total_page);
        d.put(p + "current_page", f.current_page);
        d.put(p + "filter_text", f.filter_text);
        // Three lists lie inside one another here, giving paths such as
        // "filters.0.sections.1.movies.2.title". Each level has its own count line, so an entry
        // attached to the wrong parent changes two counts.
        each<SearchSection>(
            f.sections, d, p + "sections", [&](const SearchSection &s, const std::string &q) {
              d.put(q + "sec_title", s.sec_title);
              each<SearchMovie>(s.movies, d, q + "movies",
                                [&](const SearchMovie &m, const std::string &x) {
                                  d.put(x + "movie_id", m.movie_id);
                                  d.put(x + "movie_type", m.movie_type);
                                  d.put(x + "total_episode_num", m.total_episode_num);
                                  d.put(x + "title", m.title);
                                  d.put(x + "url_movie_detail", m.url_movie_detail);
                                });
            });
      });
      break;
    }
    case MOVIE_DATA_SEARCH_RESULT: {
      auto &r = *static_cast<const SearchResult *>(record);
      // Both halves of a search result have the same layout, so one body serves them, with the
      // name as the first part of the path. The first element spells out std::pair to fix the
      // element type; the second takes its type from it.
      for (auto [name, list] :
           {std::pair{"results", &r.results}, {"recommended", &r.recommended}}) {
        const std::string k = std::string(name) + ".";
        d.put(k + "total_count", list->total_count);
        d.put(k + "start_index", list->start_index);
        d.put(k + "end_index", list->end_index);
        d.put(k + "total_page", list->total_page);
        d.put(k + "current_page", list->current_page);
        each<MovieInfo>(list->movies, d, k + "movies",
                        [&](const MovieInfo &m, const std::string &p) {
                          dump_movie(d, m, p, false);
                          // Search results add episode_count, which dump_movie leaves to detail
                          // pages.
                          d.put(p + "episode_count", m.episode_count);
                        });
      }
      break;
    }
    case MOVIE_DATA_SUGGESTIONS:
      // The record of this kind is the LIST itself, with no struct around it, so "items" is a name
      // agreed with the listing and not a member name.
      each<SearchSuggestion>(*static_cast<const LIST *>(record), d, "items",
                             [&](const SearchSuggestion &s, const std::string &p) {
                               d.put(p + "id", s.id);
                               d.put(p + "title", s.title);
                             });
      break;
    case MOVIE_DATA_RMD_APP: {
      auto &r = *static_cast<const RmdAppFrame *>(record);
      P(r, en_title);
      P(r, cn_title);
      each<RmdAppPage>(r.pages, d, "pages", [&](const RmdAppPage &g, const std::string &p) {
        d.put(p + "index", g.index);
        d.put(p + "selected", g.selected);
        d.put(p + "en_title", g.en_title);
        d.put(p + "cn_title", g.cn_title);
        d.put(p + "url", g.url);
      });
      each<RmdApp>(r.apps, d, "apps", [&](const RmdApp &a, const std::string &p) {
        d.put(p + "app_id", a.app_id);
        d.put(p + "title", a.title);
        d.put(p + "url_app_icon", a.url_app_icon);
        d.put(p + "url_app_store", a.url_app_store);
        d.put(p + "app_scheme", a.app_scheme);
        d.put(p + "app_intro", a.app_intro);
      });
      break;
    }
    case MOVIE_DATA_HOME_PAGE_FRAME: {
      auto &r = *static_cast<const HomePageFrame *>(record);
      P(r, total_count);
      P(r, total_count_ex);
      P(r, action);
      P(r, url);
      P(r, en_title);
      P(r, ch_title);
      // Big posters and the films of a recommend block are both HomePageMovie, but each place
      // writes its own choice of fields: the big poster addresses, version and rmd_index only
      // here, pay_type and score only in the blocks below.
      each<HomePageMovie>(r.big_posters, d, "big_posters",
                          [&](const HomePageMovie &m, const std::string &p) {
                            d.put(p + "rmd_index", m.rmd_index);
                            d.put(p + "movie_id", m.movie_id);
                            d.put(p + "movie_type", m.movie_type);
                            d.put(p + "title", m.title);
                            d.put(p + "intro", m.intro);
                            d.put(p + "url_movie_detail", m.url_movie_detail);
                            d.put(p + "action", m.action);
                            d.put(p + "ch_title", m.ch_title);
                            d.put(p + "en_title", m.en_title);
                            d.put(p + "version", m.version);
                            d.put(p + "url_big_poster", m.url_big_poster);
                            d.put(p + "url_big_poster_retina", m.url_big_poster_retina);
                            d.put(p + "url_movie_poster", m.url_movie_poster);
                            d.put(p + "url_movie_poster_retina", m.url_movie_poster_retina);
                          });
      each<HomePageRecommend>(
          r.recommends, d, "recommends", [&](const HomePageRecommend &c, const std::string &p) {
            d.put(p + "index", c.index);
            d.put(p + "action", c.action);
            d.put(p + "selected", c.selected);
            d.put(p + "recommend_title", c.recommend_title);
            d.put(p + "url", c.url);
            d.put(p + "ch_title", c.ch_title);
            d.put(p + "en_title", c.en_title);
            each<HomePageMovie>(c.movies, d, p + "movies",
                                [&](const HomePageMovie &m, const std::string &q) {
                                  d.put(q + "movie_id", m.movie_id);
                                  d.put(q + "movie_type", m.movie_type);
                                  d.put(q + "title", m.title);
                                  d.put(q + "intro", m.intro);
                                  d.put(q + "url_movie_detail", m.url_movie_detail);
                                  d.put(q + "pay_type", m.pay_type);
                                  d.put(q + "score", m.score);
                                  d.put(q + "url_movie_poster", m.url_movie_poster);
                                  d.put(q + "url_movie_poster_retina", m.url_movie_poster_retina);
                                });
          });
      each<HomePageRankingMovie>(r.ranking, d, "ranking",
                                 [&](const HomePageRankingMovie &m, const std::string &p) {
                                   d.put(p + "movie_id", m.movie_id);
                                   d.put(p + "ranking_index", m.ranking_index);
                                   d.put(p + "title", m.title);
                                   d.put(p + "url_movie_detail", m.url_movie_detail);
                                   d.put(p + "url_movie_poster", m.url_movie_poster);
                                   d.put(p + "version", m.version);
                                 });
      break;
    }
    case MOVIE_DATA_QUERY_FRAME: {
      // The const is cast away so that the item accessors below can be handed a plain pointer to
      // the frame. The dump itself only reads through them.
      auto &r =
          *const_cast<QueryResultPageFrame *>(static_cast<const QueryResultPageFrame *>(record));
      P(r, order_count);
      P(r, selected_order);
      P(r, url_query);
      for (int i = 0; i < r.order_count; ++i) {
        const std::string p = "orders." + std::to_string(i) + ".";
        d.put(p + "value", r.orders[i].value);
        d.put(p + "text", r.orders[i].text);
        d.put(p + "selected", r.orders[i].selected);
      }
      // The three filter groups are fixed slots, not a list, so each is written even when it has
      // no items; an empty group still shows its count, capacity and texts.
      for (int g = 0; g < 3; ++g) {
        const std::string p = "groups." + std::to_string(g) + ".";
        d.put(p + "count", r.filters[g].count);
        d.put(p + "capacity", r.filter_capacity[g]);
        d.put(p + "filter_text", r.filter_text[g]);
        d.put(p + "filter_text_en", r.filter_text_en[g]);
        // The place of a group's selection in selected_filter is given by
        // query_frame_selected_slot, not by the group number itself, so index it through that
        // function wherever a selection is read.
        d.put(p + "selected", r.selected_filter[query_frame_selected_slot(g)]);
        // Items are reached through accessors by group and index, and only indexes below the
        // group's count are asked for. The item number follows the group number directly in the
        // path: the first value of the second group is "groups.1.0.value".
        for (int i = 0; i < r.filters[g].count; ++i) {
          const std::string q = p + std::to_string(i) + ".";
          d.put(q + "value", query_frame_item_value(&r, g, i));
          d.put(q + "text", query_frame_item_text(&r, g, i));
          d.put(q + "selected", *query_frame_item_selected(&r, g, i));
        }
      }
      break;
    }
    case MOVIE_DATA_VIDEO_ADS: {
      auto &r = *static_cast<const VideoAds *>(record);
      P(r, total_len);
      P(r, play_len);
      each<VideoAdInfo>(r.ads, d, "ads", [&](const VideoAdInfo &a, const std::string &p) {
        d.put(p + "index", a.index);
        d.put(p + "ad_id", a.ad_id);
        d.put(p + "ad_len", a.ad_len);
        d.put(p + "ad_play_url", a.ad_play_url);
        d.put(p + "ad_click_tj_url", a.ad_click_tj_url);
        d.put(p + "ad_other_tj_url", a.ad_other_tj_url);
      });
      break;
    }
    case MOVIE_DATA_HOME_PAGE_ADS: {
      auto &r = *static_cast<const HomePageAds *>(record);
      P(r, count);
      P(r, rmd_count);
      for (auto [name, list] : {std::pair{"ads", &r.ads}, {"rmd_ads", &r.rmd_ads}})
        each<AdInfo>(*list, d, name, [&](const AdInfo &a, const std::string &p) {
          d.put(p + "first", a.first);
          d.put(p + "second", a.second);
          d.put(p + "third", a.third);
          d.put(p + "ad_pos", a.ad_pos);
          d.put(p + "ad_url", a.ad_url);
          d.put(p + "action", a.action);
          d.put(p + "ch_title", a.ch_title);
          d.put(p + "en_title", a.en_title);
          d.put(p + "title", a.title);
          d.put(p + "short_intro", a.short_intro);
          d.put(p + "url_big_poster", a.url_big_poster);
          d.put(p + "url_big_poster_retina", a.url_big_poster_retina);
          d.put(p + "ad_click_tj_url", a.ad_click_tj_url);
          d.put(p + "ad_other_tj_url", a.ad_other_tj_url);
          d.put(p + "ad_other_tj_click_url", a.ad_other_tj_click_url);
        });
      break;
    }
    case MOVIE_DATA_INVALID_ADS: {
      auto &r = *static_cast<const InvalidAds *>(record);
      P(r, count);
      each<InvalidAd>(r.ads, d, "ads", [&](const InvalidAd &a, const std::string &p) {
        d.put(p + "index", a.index);
        d.put(p + "ad_id", a.ad_id);
      });
      break;
    }
    case MOVIE_DATA_LOADING_REPORT:
      // The record of this kind is a plain character buffer. It is read up to its terminating
      // zero, so the parser has to leave one there.
      d.put("report", std::string(static_cast<const char *>(record)));
      break;
    default:
      // A kind without a case adds a failure but does not stop: the empty result then also makes
      // every line of that file's listing show as missing.
      ADD_FAILURE() << "no dump for " << file;
  }
#undef P
  return d.lines;
}

// What one run of the generator produced: the directory with the documents, the kind to parse each
// file as, and the lines its dump should give. Both maps are keyed by the bare file name. A file
// with a kind but no expected lines would make the lookup with at throw.
struct Generated {
  std::string dir;
  std::map<std::string, int32_t> types;
  std::map<std::string, Lines> expected;
};

// Runs the generator on the first call and hands out the same result afterwards, since a local
// static is initialised once. Tests can therefore run alone or in any order. A generator that
// fails leaves both maps empty, which the listing test notices by counting the kinds.
const Generated &generated() {
  static Generated g = [] {
    Generated r;
    char tmpl[] = "/tmp/vantor_catalogue_XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array and not a pointer to a literal.
    r.dir = mkdtemp(tmpl);
    // The generated documents go when the test program ends.
    static const struct Cleanup {
      // A copy of its own is needed. This object is complete before the outer static g is, and
      // statics are destroyed in reverse order, so g and its dir are already gone when this
      // destructor runs.
      std::string dir;
      ~Cleanup() {
        // With an error code remove_all reports a file system error instead of throwing; an
        // exception leaving a destructor would end the program.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
      }
    } cleanup{r.dir};
    const std::string cmd =
        std::string("python3 ") + VANTOR_CATALOGUE_GENERATOR + " --out " + r.dir;
    if (std::system(cmd.c_str()) != 0) return r;
    std::ifstream in(r.dir + "/listing.txt");
    std::string line;
    while (std::getline(in, line)) {
      // A listing line is file, tab, path, tab, value. Only the first two tabs split it, so a
      // value may contain tabs. From "a.cxml", "total_count" and "5", the file is "a.cxml" and
      // everything after the first tab, "total_count" with its tab and 5, is stored just as
      // Dump::put would build it.
      const size_t a = line.find('\t');
      const size_t b = line.find('\t', a + 1);
      const std::string file = line.substr(0, a), path = line.substr(a + 1, b - a - 1);
      // A line whose path is "#type" gives the number of the kind to parse the file as and is not
      // a field to compare. Such a line may stand anywhere among those of its file, because the
      // two maps are filled independently.
      if (path == "#type")
        r.types[file] = std::stoi(line.substr(b + 1));
      else
        r.expected[file].insert(line.substr(a + 1));
    }
    return r;
  }();
  return g;
}

// Binary mode keeps the bytes as they are, so the size passed on to the parser is the file's true
// size. A file that can't be opened gives an empty string, not an error.
std::string doc_read_all(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Kinds that the listing test hands to the parser as bytes in memory; the others go in by file
// name. Between them the generated documents exercise both entry points.
bool is_buffer_kind(int32_t type) {
  return type == MOVIE_DATA_SUGGESTIONS || type == MOVIE_DATA_VIDEO_ADS ||
         type == MOVIE_DATA_HOME_PAGE_ADS || type == MOVIE_DATA_INVALID_ADS;
}

// Parses a generated file (or, for the in-memory kinds, its bytes) into a fresh record.
int32_t parse(const std::string &file, int32_t type, void **record, bool as_buffer) {
  // The record is made here, but belongs to the caller whatever status comes back, and must be
  // destroyed with the same type number.
  EXPECT_EQ(movie_data_record_create(type, record), 0);
  MovieDataResult result{};
  // The loader fills a record that already exists, so it has to be attached to the result before
  // either load call.
  result.record = *record;
  const std::string path = generated().dir + "/" + file;
  if (!as_buffer) return movie_data_xml_load_data_from_xml(type, &result, path.c_str());
  const std::string bytes = doc_read_all(path);
  return movie_data_xml_load_data_from_buffer(type, &result, bytes.data(),
                                              static_cast<int32_t>(bytes.size()));
}

TEST(CatalogueDocumentTest, EveryGeneratedDocumentMatchesItsListing) {
  const Generated &g = generated();
  // A failed generator run leaves no kinds at all, and the loop below would then pass without
  // checking anything. Requiring 18 of them stops that, and also catches a generator that lists
  // fewer documents.
  ASSERT_GE(g.types.size(), 18u) << "generator did not run";
  for (const auto &[file, type] : g.types) {
    SCOPED_TRACE(file);
    void *record = nullptr;
    ASSERT_EQ(parse(file, type, &record, is_buffer_kind(type)), 0);
    const Lines got = dump(type, record, file);
    const Lines &want = g.expected.at(file);
    // Compared line by line in both directions, so a failure names the lost or surplus field
    // instead of printing two whole sets. A wrong value shows up twice: the right line as missing
    // and the actual one as unexpected.
    for (const std::string &w : want) EXPECT_TRUE(got.count(w)) << "missing: " << w;
    for (const std::string &x : got)
      if (!want.count(x)) ADD_FAILURE() << "unexpected: " << x;
    movie_data_record_destroy(type, record);
  }
}

TEST(CatalogueDocumentTest, HomePageWithExNamesEqualsThePlainOneButTheCount) {
  void *plain = nullptr, *ex = nullptr;
  ASSERT_EQ(parse("home_page_frame.cxml", 1, &plain, false), 0);
  ASSERT_EQ(parse("home_page_frame_ex.cxml", 1, &ex, false), 0);
  auto *p = static_cast<HomePageFrame *>(plain);
  auto *e = static_cast<HomePageFrame *>(ex);
  EXPECT_EQ(e->total_count, 0);
  EXPECT_EQ(e->total_count_ex, p->total_count);
  // After the swap the second record has the count where the plain one has it, and 0 in the other
  // field. Full equality of the dumps then also proves that the plain record's total_count_ex is 0
  // and that no other dumped field depends on which element name was used.
  std::swap(e->total_count, e->total_count_ex);
  EXPECT_EQ(dump(1, plain, "plain"), dump(1, ex, "ex"));
  movie_data_record_destroy(1, plain);
  movie_data_record_destroy(1, ex);
}

// One damaged or refused document and the status its parse must return: 1 for a document that
// fails, 2 for one in which access is denied.
struct BadCase {
  // Becomes part of the test's name, so it must be unique in the table and consist of letters,
  // digits and underscores, as GoogleTest requires.
  const char *name;
  int32_t type;
  // Its length is taken with strlen, so a case can't contain a zero byte.
  const char *xml;
  int32_t status;
};

// Holds no state of its own; it only passes one BadCase to each run of the test.
class CatalogueBadDocumentTest : public ::testing::TestWithParam<BadCase> {};

TEST_P(CatalogueBadDocumentTest, FailsCleanly) {
  const BadCase &c = GetParam();
  void *record = nullptr;
  ASSERT_EQ(movie_data_record_create(c.type, &record), 0);
  MovieDataResult result{};
  result.record = record;
  EXPECT_EQ(movie_data_xml_load_data_from_buffer(c.type, &result, c.xml,
                                                 static_cast<int32_t>(std::strlen(c.xml))),
            c.status);
  // The parser hands out the address from the denial element separately from the record. All
  // denied cases in the table use this same address, so a new one must do so too or bring its own
  // expectation.
  if (c.status == MOVIE_DATA_PARSE_DENIED) {
    EXPECT_STREQ(movie_data_xml_denied_address(), "http://deny.test/page");
  }
  movie_data_record_destroy(c.type, record);  // AddressSanitizer checks that nothing leaks
}

// Failure is provoked at different depths: a film inside a film, text that breaks off within a
// title, elements outside the parent they need, a count over its limit, and denials inside a film,
// an advertisement and the bare page. By the time several of these fail, a film or an ad is half
// built, and the record must still be destroyed whole.
INSTANTIATE_TEST_SUITE_P(
    Cases, CatalogueBadDocumentTest,
    ::testing::Values(
        BadCase{"nested_movie_info", 4,
                "<page><movie_list><movie_info movie_id=\"1\"><title>a</title>"
                "<movie_info movie_id=\"2\"/></movie_info></movie_list></page>",
                1},
        BadCase{"cut", 4, "<page><movie_list><movie_info movie_id=\"1\"><title>ab", 1},
        BadCase{"not_xml", 6, "this is not a document {}", 1},
        BadCase{"denied_in_list", 4,
                "<page><movie_list><movie_info movie_id=\"1\"><request_denied>"
                "http://deny.test/page</request_denied><title>x</title></movie_info>"
                "</movie_list></page>",
                2},
        BadCase{"denied_ex_on_home", 1,
                "<page><request_denied_ex>http://deny.test/page</request_denied_ex></page>", 2},
        BadCase{"denied_in_ads", 17,
                "<root><ads count=\"1\"><ad_info ad_id=\"3\"><request_denied>http://deny.test/"
                "page</request_denied></ad_info></ads></root>",
                2},
        BadCase{"part_outside_episode", 6, "<page><part_info part_index=\"0\"/></page>", 1},
        BadCase{"title_without_app", 2, "<ipadlumbra><title>x</title></ipadlumbra>", 1},
        BadCase{"filter_item_count_too_big", 3,
                "<page><filter><filter_item_count>1025</filter_item_count></filter></page>", 1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(CatalogueDocumentTest, FileArgumentsAndMissingFiles) {
  void *record = nullptr;
  ASSERT_EQ(movie_data_record_create(4, &record), 0);
  MovieDataResult result{};
  result.record = record;
  // A file that can't be opened, a null result and a length of zero share the status 1624. That
  // keeps them apart from 1, which is the answer to a document that was read but is broken, as the
  // half file below shows.
  EXPECT_EQ(movie_data_xml_load_data_from_xml(4, &result, "/nonexistent/list.cxml"), 1624);
  EXPECT_EQ(movie_data_xml_load_data_from_xml(4, nullptr, "/tmp"), 1624);
  EXPECT_EQ(movie_data_xml_load_data_from_buffer(4, &result, "<a/>", 0), 1624);
  // A cut file fails as a cut buffer does.
  const std::string path = generated().dir + "/cut.cxml";
  const std::string whole = doc_read_all(generated().dir + "/movie_list.cxml");
  // The temporary stream is closed at the end of this statement, so the half document is
  // completely on disk before it is loaded. Cutting at half the size ends the text long before the
  // closing tags.
  std::ofstream(path) << whole.substr(0, whole.size() / 2);
  EXPECT_EQ(movie_data_xml_load_data_from_xml(4, &result, path.c_str()), 1);
  movie_data_record_destroy(4, record);
}

// The announced count arrives after two entries, when storage for them is already in use. The
// capacity has to become 40 while both entries keep their places, and the third has to follow them
// at index 2.
TEST(CatalogueDocumentTest, FilterItemCountAfterEntriesKeepsThem) {
  const char *xml =
      "<page><filter><field value=\"a\"><text>A</text></field><field value=\"b\" selected=\"1\">"
      "<text>B</text></field><filter_item_count>40</filter_item_count><field value=\"c\"/>"
      "</filter></page>";
  void *record = nullptr;
  ASSERT_EQ(movie_data_record_create(3, &record), 0);
  MovieDataResult result{};
  result.record = record;
  ASSERT_EQ(
      movie_data_xml_load_data_from_buffer(3, &result, xml, static_cast<int32_t>(std::strlen(xml))),
      0);
  auto *f = static_cast<QueryResultPageFrame *>(record);
  EXPECT_EQ(f->filter_capacity[0], 40);
  ASSERT_EQ(f->filters[0].count, 3);
  EXPECT_STREQ(query_frame_item_text(f, 0, 0), "A");
  EXPECT_STREQ(query_frame_item_value(f, 0, 1), "b");
  EXPECT_STREQ(query_frame_item_value(f, 0, 2), "c");
  // The selection is held as an index within the group: "b" is the second field, so 1. It must
  // survive the change of capacity as well.
  EXPECT_EQ(f->selected_filter[query_frame_selected_slot(0)], 1);
  movie_data_record_destroy(3, record);
}

// Tried once with exactly as many tabs as the bound and once with 16000. Both must parse with
// status 0 and end with the same number of tabs: surplus ones are dropped and do not make the
// document fail.
TEST(CatalogueDocumentTest, MainFrameKeepsAtMostItsBoundOfTabs) {
  for (int count : {MOVIE_DATA_MAX_TABS, 16000}) {
    std::string xml = "<main_frame><tabs>";
    for (int i = 0; i < count; ++i) {
      xml += "<tab_info tab_type=\"2\"><title>t" + std::to_string(i) +
             "</title><page_url>p</page_url></tab_info>";
    }
    xml += "</tabs><rmd_app_url>catalogue.test/rmd_app.cxml</rmd_app_url></main_frame>";
    void *record = nullptr;
    ASSERT_EQ(movie_data_record_create(MOVIE_DATA_MAIN_FRAME, &record), 0);
    MovieDataResult result{};
    result.record = record;
    ASSERT_EQ(movie_data_xml_load_data_from_buffer(MOVIE_DATA_MAIN_FRAME, &result, xml.data(),
                                                   static_cast<int32_t>(xml.size())),
              0)
        << count;
    auto *frame = static_cast<MainFrame *>(record);
    ASSERT_EQ(list_size(&frame->tabs), uint32_t(MOVIE_DATA_MAX_TABS)) << count;
    int i = 0;  // the first ones, in order
    for (LIST_NODE *n = LIST_BEGIN(frame->tabs); n != LIST_END(frame->tabs); n = LIST_NEXT(n)) {
      auto *tab = static_cast<const MainFrameTab *>(LIST_VALUE(n));
      EXPECT_EQ("t" + std::to_string(i), std::string(vstring_cstr(&tab->title)));
      // The tab elements carry no index of their own, so the number checked here is the tab's
      // position, counted from 0.
      EXPECT_EQ(i, tab->index);
      ++i;
    }
    // This element comes after all the tabs, so it shows that reading goes on normally once
    // surplus tabs have been dropped.
    EXPECT_STREQ("catalogue.test/rmd_app.cxml", vstring_cstr(&frame->rmd_app_url));
    movie_data_record_destroy(MOVIE_DATA_MAIN_FRAME, record);
  }
}

// The report needs room for its text and a terminating zero. A text of 1023 bytes takes 1024 with
// the zero and is accepted; one byte more fails the parse and leaves the record as an empty
// string, not as a shortened address.
TEST(CatalogueDocumentTest, LoadingReportFitsItsBufferOrFails) {
  for (size_t len : {size_t{1023}, size_t{1024}}) {
    const std::string xml =
        "<r><ad_other_tj_url>" + std::string(len, 'a') + "</ad_other_tj_url></r>";
    void *record = nullptr;
    ASSERT_EQ(movie_data_record_create(19, &record), 0);
    MovieDataResult result{};
    result.record = record;
    EXPECT_EQ(movie_data_xml_load_data_from_buffer(19, &result, xml.data(),
                                                   static_cast<int32_t>(xml.size())),
              len < 1024 ? 0 : 1);
    EXPECT_EQ(std::strlen(static_cast<char *>(record)), len < 1024 ? len : 0u);
    movie_data_record_destroy(19, record);
  }
}

// The table holds each input with its score text. Values above ten become "10" without a decimal,
// further decimals are cut and not rounded (7.55 gives 7.5), leading zeros go, a missing digit on
// either side of the point becomes 0, reading stops at a letter (5a gives 5.0), and negative or
// unreadable text gives 0.0.
TEST(CatalogueScoreTest, Normalisation) {
  const std::pair<const char *, const char *> cases[] = {
      {"7", "7.0"},    {"12", "10"}, {"", "0.0"},   {".5", "0.5"},  {"8.", "8.0"},
      {"7.55", "7.5"}, {".", "0.0"}, {"-3", "0.0"}, {"9.1", "9.1"}, {"abc", "0.0"},
      {"0", "0.0"},    {"09", "9.0"}, {"007", "7.0"}, {"100", "10"},  {"1234", "10"},
      {"10", "10"},    {"5a", "5.0"}};
  for (auto [in, want] : cases) {
    // Room for the longest result, three characters such as "9.1", and the terminating zero.
    char out[4];
    _movie_data_xml_format_score_str(in, out);
    EXPECT_STREQ(out, want) << in;
    // The same text as a film's score element in a list and in a detail, where an empty
    // element reaches the parser with no text at all.
    for (const int32_t type : {MOVIE_DATA_MOVIE_LIST, MOVIE_DATA_DETAIL}) {
      const std::string score = std::string("<score>") + in + "</score>";
      // On a detail page the score stands directly under the page, while in a list it belongs to a
      // film element, so the same text reaches the parser along two routes that must agree.
      const std::string xml = type == MOVIE_DATA_DETAIL
                                  ? "<page>" + score + "</page>"
                                  : "<page><movie_list><movie_info movie_id=\"1\">" + score +
                                        "</movie_info></movie_list></page>";
      void *record = nullptr;
      ASSERT_EQ(movie_data_record_create(type, &record), 0);
      MovieDataResult result{};
      result.record = record;
      ASSERT_EQ(movie_data_xml_load_data_from_buffer(type, &result, xml.data(),
                                                     static_cast<int32_t>(xml.size())),
                0)
          << xml;
      const MovieInfo *m = static_cast<MovieInfo *>(record);
      // For a list the record is a MovieList, so m is pointed at the list's first film before
      // anything is read through it. The check for an empty list comes first, because the end node
      // holds no film.
      if (type == MOVIE_DATA_MOVIE_LIST) {
        const LIST &movies = static_cast<MovieList *>(record)->movies;
        ASSERT_NE(LIST_BEGIN(movies), LIST_END(movies));
        m = static_cast<const MovieInfo *>(LIST_VALUE(LIST_BEGIN(movies)));
      }
      EXPECT_STREQ(vstring_cstr(&m->score), want) << xml;
      movie_data_record_destroy(type, record);
    }
  }
}

// The function takes a text, its length in bytes and a limit in characters, and returns how many
// bytes to keep. The six Chinese characters have 3 bytes each: a limit of 10 keeps all 18, a limit
// of 2 keeps 6. For plain ASCII, bytes and characters are the same, so 10 of the 12 remain.
TEST(CatalogueScoreTest, Utf8Cut) {
  const char *chinese = "长城山水风云";
  EXPECT_EQ(_movie_data_xml_strlen_sub_utf8_str(chinese, 18, 10), 18);
  EXPECT_EQ(_movie_data_xml_strlen_sub_utf8_str(chinese, 18, 2), 6);
  EXPECT_EQ(_movie_data_xml_strlen_sub_utf8_str("Twelve lette", 12, 10), 10);
  // A lead byte that claims more than the text holds stops at the text's end.
  EXPECT_EQ(_movie_data_xml_strlen_sub_utf8_str("a\xF0", 2, 5), 2);
}

}  // namespace

namespace {

// Parses a movie list from bytes into a fresh record, the allocation after `fail_after` more
// failing when that is not negative.
int32_t parse_list(const std::string &xml, MovieList **list, int32_t fail_after = -1) {
  // Created before the failure is armed, so the countdown begins with the parse itself and the
  // record exists even when the first allocation after that fails. The caller gets it through list
  // on success and on failure alike, and has to destroy it.
  void *record = nullptr;
  EXPECT_EQ(movie_data_record_create(MOVIE_DATA_MOVIE_LIST, &record), 0);
  *list = static_cast<MovieList *>(record);
  catalogue_alloc_fail_after(fail_after);
  MovieDataResult result{};
  result.record = record;
  const int32_t status = movie_data_xml_load_data_from_buffer(
      MOVIE_DATA_MOVIE_LIST, &result, xml.data(), static_cast<int32_t>(xml.size()));
  // Switched off again at once, so a countdown that did not run out can't strike the checks, the
  // clean-up or the next parse.
  catalogue_alloc_fail_after(-1);
  return status;
}

// Counts nodes from the front without looking for the end, so the index must be below the list's
// size; callers check list_size first. The reference is good only as long as that film exists.
const MovieInfo &film(const MovieList &list, int index) {
  LIST_NODE *n = LIST_BEGIN(list.movies);
  while (index-- > 0) n = LIST_NEXT(n);
  return *static_cast<const MovieInfo *>(LIST_VALUE(n));
}

std::string text(const vstring &v) {
  const char *t = vstring_cstr(&v);
  return t != nullptr ? t : "<none>";
}

}  // namespace

// A film's texts are kept with the film: repeated fields keep their last text, however long the
// one before, a text beyond the bound empties its field, and the film stays whole when it leaves
// its list, has a text replaced or is copied.
TEST(CatalogueDocumentTest, FilmTextsStayWithTheirFilm) {
  // One byte over the longest text a vstring takes, the smallest size that must be refused.
  const std::string too_long(VSTRING_MAX_LEN + 1, 'x');
  const std::string xml =
      "<page><movie_list return_count=\"2\">"
      "<movie_info movie_id=\"7\"><title>a long first title</title><title>short</title>"
      "<area>X</area><area>a longer area</area><director>kept</director>"
      "<director>" +
      too_long +
      "</director><short_intro>\xE9\x95\xBF\xE5\xB1\xB1</short_intro><score/>"
      "<pay_type>3</pay_type><year>-12</year></movie_info>"
      "<movie_info movie_id=\"12345678901\"><title>second</title><score>7.25</score>"
      "</movie_info></movie_list></page>";
  MovieList *list = nullptr;
  ASSERT_EQ(parse_list(xml, &list), 0);
  ASSERT_EQ(list_size(&list->movies), 2u);
  const MovieInfo &first = film(*list, 0);
  EXPECT_EQ(text(first.title), "short");
  EXPECT_EQ(text(first.area), "a longer area");
  // The first director text was accepted, then the overlong one was refused. The field ends
  // without text: it neither falls back to "kept" nor holds a shortened value.
  EXPECT_EQ(text(first.director), "<none>");
  EXPECT_EQ(text(first.intro), "\xE9\x95\xBF\xE5\xB1\xB1");
  // The length is counted in bytes: the two characters of the short_intro element take three each.
  // The text itself lands in the field intro.
  EXPECT_EQ(first.short_intro_len, 6);
  EXPECT_EQ(first.intro_movie_id, 7);
  EXPECT_EQ(text(first.score), "0.0");
  EXPECT_EQ(first.pay_type, 3);
  EXPECT_EQ(first.year, -12);
  const MovieInfo &second = film(*list, 1);
  // The id is too large for 32 bits. The expected value is worked out as strtol followed by a
  // cast, because the outcome depends on the width of long: with 64 bits it wraps to -539222987,
  // with 32 bits strtol stops at 2147483647.
  EXPECT_EQ(second.movie_id, static_cast<int32_t>(std::strtol("12345678901", nullptr, 10)));
  EXPECT_EQ(text(second.title), "second");
  EXPECT_EQ(text(second.score), "7.2");

  // The first film replaces a text, leaves its list, and outlives it; a copy is its own.
  void *taken = nullptr;
  // Taking the film off the list passes it to the test, so destroying the list no longer frees it
  // and the test has to do so itself.
  list_pop(&list->movies, &taken);
  auto *kept = static_cast<MovieInfo *>(taken);
  MovieInfo copy{};
  // Copied before the area is replaced: the copy must go on showing "a longer area" while the
  // original shows "new area", which would fail if the two shared their text.
  ASSERT_EQ(movie_data_movie_info_copy(&copy, kept), 0);
  ASSERT_EQ(vstring_construct_from_cstr(&kept->area, "new area", 8), 0);
  // The list goes before the checks that follow, so a text that still lived in storage of the
  // list, and not of the film, would be read after its release.
  movie_data_record_destroy(MOVIE_DATA_MOVIE_LIST, list);
  EXPECT_EQ(text(kept->area), "new area");
  EXPECT_EQ(text(copy.area), "a longer area");
  EXPECT_EQ(text(copy.title), text(kept->title));
  movie_data_entry_destroy(MDE_MOVIE, kept);  // AddressSanitizer checks frees and leaks
  // The copy is a local variable, so only its contents are released. The popped film was allocated
  // as a list entry and is destroyed as a whole.
  movie_data_movie_info_clean(&copy);
}

// Elements nested deeper than a parse keeps room for at first, inside a film and around the list,
// are read past: the films and the list are those of the document without them.
TEST(CatalogueDocumentTest, DeepNestingLeavesTheFilmsAsTheyAre) {
  const std::string plain = doc_read_all(generated().dir + "/movie_list.cxml");
  // Wraps a text in nested elements with differing names, closing them in reverse order so the
  // document stays well formed. With depth 2 and inner x it gives n0 around n1 around x, each
  // opening tag carrying an attribute.
  auto nest = [](const std::string &inner, int depth) {
    std::string xml;
    for (int i = 0; i < depth; ++i) xml += "<n" + std::to_string(i) + " a=\"1\">";
    xml += inner;
    for (int i = depth - 1; i >= 0; --i) xml += "</n" + std::to_string(i) + ">";
    return xml;
  };
  std::string deep = plain;
  const size_t director = deep.find("<director>");
  ASSERT_NE(director, std::string::npos);
  deep.insert(director, nest("<other>inside</other> text ", 100));
  // Looked up only after the first insertion, which moves everything behind it; a position found
  // earlier would point into the wrong place.
  const size_t list_end = deep.find("</movie_list>");
  ASSERT_NE(list_end, std::string::npos);
  deep.insert(list_end, nest("", 40));
  MovieList *want = nullptr, *got = nullptr;
  ASSERT_EQ(parse_list(plain, &want), 0);
  ASSERT_EQ(parse_list(deep, &got), 0);
  // Two empty lists would also have equal dumps, so this makes sure that there are films to
  // compare.
  EXPECT_GT(list_size(&got->movies), 1u);
  EXPECT_EQ(dump(MOVIE_DATA_MOVIE_LIST, got, "deep"), dump(MOVIE_DATA_MOVIE_LIST, want, "plain"));
  movie_data_record_destroy(MOVIE_DATA_MOVIE_LIST, want);
  movie_data_record_destroy(MOVIE_DATA_MOVIE_LIST, got);
}

// Texts made up by expat (an entity's or a character reference's character) and texts across the
// pieces a pipe is read in arrive as from one buffer: whole, joined, and each with its film.
TEST(CatalogueDocumentTest, TextsThroughAPipeAndEntitiesEqualThoseFromOneBuffer) {
  // The announced return_count is far below the number of films that follow. The size checks below
  // expect all of them, so the attribute must not limit the list.
  std::string xml = "<page><movie_list return_count=\"9\">";
  // Titles as written in the document; wanted holds, at the same index, what must come out. An
  // entry added to one array needs its partner in the other, and the 5 in the index calculations
  // must follow.
  const char *specials[] = {"&amp;", "&#x41;", "a &amp; b", "&lt;x&gt;", "<![CDATA[ c ]]>"};
  const char *wanted[] = {"&", "A", "a & b", "<x>", " c "};
  int films = 0;
  // Appends one film numbered by the running count, so each field can be worked out again from the
  // index. Every seventh film, starting with number 3, takes a special title in turn: film 3 the
  // first, film 10 the second, film 31 the fifth, and film 38 the first again.
  auto add_film = [&](const std::string &area) {
    const std::string n = std::to_string(films);
    xml += "<movie_info movie_id=\"" + n + "\"><area>" + area + "</area><title>" +
           (films % 7 == 3 ? std::string(specials[(films / 7) % 5]) : "film " + n) +
           "</title><url_poster>http://img.test/p/" + n + ".jpg</url_poster><year>" + n +
           "</year><score>" + std::to_string(films % 10) + "</score></movie_info>\n";
    ++films;
  };
  // A pipe is read in a first piece of 64 KiB: one film's title begins 3 bytes before its end,
  // the film's area padded to put it there.
  const size_t boundary = 64 * 1024;
  while (xml.size() < boundary - 400) add_film(std::string(films % 50, 'x'));
  // The film that straddles the boundary needs a plain title beginning with "film". If its number
  // would give it a special one, an extra film with an empty area moves the number on by one.
  if (films % 7 == 3) add_film("");
  // Must be character for character what add_film will write before the area text, or the padding
  // comes out wrong. It uses the count before add_film raises it.
  const std::string head = "<movie_info movie_id=\"" + std::to_string(films) + "\"><area>";
  // The padding is what remains after the film's head, the 14 characters between area text and
  // title text, and the 3 bytes wanted before the boundary. The title then starts at byte 65533,
  // so "fil" ends the first piece and "m" opens the second.
  const size_t pad = boundary - 3 - xml.size() - head.size() - std::string("</area><title>").size();
  const size_t straddling = xml.size() + head.size() + pad + 14;
  add_film(std::string(pad, 'x'));
  // Confirms the sum against the finished text. Without it, a change to the film's layout could
  // move the title off the boundary and the test would go on passing without testing the split.
  ASSERT_EQ(xml.compare(straddling, 4, "film"), 0);
  while (xml.size() < 200 * 1024) add_film(std::string(films % 50, 'x'));
  xml += "</movie_list></page>";
  MovieList *whole = nullptr;
  ASSERT_EQ(parse_list(xml, &whole), 0);
  ASSERT_EQ(list_size(&whole->movies), static_cast<uint32_t>(films));

  qvtest::TempDir dir;
  const std::string fifo = dir.file("list.pipe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opening a pipe for writing waits until someone opens it for reading, so the writer needs a
  // thread of its own beside the loading call. The temporary stream closes after the last byte,
  // which is how the reader learns that the document has ended.
  std::thread writer([&] { std::ofstream(fifo, std::ios::binary) << xml; });
  void *record = nullptr;
  ASSERT_EQ(movie_data_record_create(MOVIE_DATA_MOVIE_LIST, &record), 0);
  MovieDataResult result{};
  result.record = record;
  EXPECT_EQ(movie_data_xml_load_data_from_xml(MOVIE_DATA_MOVIE_LIST, &result, fifo.c_str()), 0);
  // The thread reads xml by reference, so it has to be finished before that string goes out of
  // scope.
  writer.join();
  auto *piped = static_cast<MovieList *>(record);
  ASSERT_EQ(list_size(&piped->movies), static_cast<uint32_t>(films));

  for (int i = 0; i < films; ++i) {
    const MovieInfo &a = film(*whole, i), &b = film(*piped, i);
    const std::string n = std::to_string(i);
    // The same rule as in add_film, which must be changed together with it. The expected title is
    // worked out from the index, so both parses are held to it and not merely to each other.
    const std::string title = i % 7 == 3 ? wanted[(i / 7) % 5] : "film " + n;
    EXPECT_EQ(text(a.title), title) << i;
    EXPECT_EQ(text(b.title), title) << i;
    EXPECT_EQ(text(b.url_poster), "http://img.test/p/" + n + ".jpg") << i;
    EXPECT_EQ(text(a.url_poster), text(b.url_poster)) << i;
    EXPECT_EQ(text(a.area), text(b.area)) << i;
    // The document has a bare digit here, so film 17 has score 7 and must come out as "7.0".
    EXPECT_EQ(text(b.score), std::to_string(i % 10) + ".0") << i;
    EXPECT_EQ(b.year, i) << i;
    EXPECT_EQ(a.year, i) << i;
  }
  movie_data_record_destroy(MOVIE_DATA_MOVIE_LIST, whole);
  movie_data_record_destroy(MOVIE_DATA_MOVIE_LIST, piped);
}

// A failed allocation at any point of a parse fails it, and the record still cleans up whole.
TEST(CatalogueDocumentTest, AllocationFailuresFailTheParseCleanly) {
  // The address before the films makes the list itself own a text too, so failures can strike both
  // the list's text and those of the films.
  std::string xml = "<page><movie_list><url_next_movie_list>n</url_next_movie_list>";
  for (int i = 0; i < 3; ++i)
    xml += "<movie_info movie_id=\"" + std::to_string(i) + "\"><title>film " + std::to_string(i) +
           "</title><url_poster>http://img.test/" + std::to_string(i) +
           ".jpg</url_poster><score>8</score></movie_info>";
  xml += "</movie_list></page>";
  bool finished = false;
  // Each round lets one allocation more succeed than the last, beginning with none, so the failure
  // moves through the parse step by step until a round needs no more than it is allowed. The limit
  // of 40 only ends the loop if that doesn't happen.
  for (int32_t n = 0; n < 40 && !finished; ++n) {
    SCOPED_TRACE(n);
    MovieList *list = nullptr;
    const int32_t status = parse_list(xml, &list, n);
    // Status 0 is accepted only together with a complete list: all three films, and the address of
    // the last one. A parse that lost something to a failed allocation and still reported success
    // would be caught here.
    if (status == 0) {
      finished = true;
      ASSERT_EQ(list_size(&list->movies), 3u);
      EXPECT_EQ(text(film(*list, 2).url_poster), "http://img.test/2.jpg");
    } else {
      EXPECT_EQ(status, MOVIE_DATA_PARSE_FAILED);
    }
    // Runs after failed and successful rounds alike, so a half-filled list is cleaned up at each
    // point where the parse can break off.
    movie_data_record_destroy(MOVIE_DATA_MOVIE_LIST, list);
  }
  // Without a successful round the loop would have seen failures only, so this shows that the
  // failure point really passed through the whole parse.
  EXPECT_TRUE(finished);
}
