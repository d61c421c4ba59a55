#!/usr/bin/env python3
"""Writes made-up catalogue documents of every kind the client reads, and a listing of what each
one holds, for tests, benchmarks and the catalogue stand-in server.

Usage: gen_catalogue.py --out DIR [--channels N] [--films N] [--episodes N] [--levels N]
                        [--ads N] [--seed N] [--only movie_list --target-bytes N]

The listing (DIR/listing.txt) has one line per document, "<file>\t#type\t<document type>", and
one per field, "<file>\t<path>\t<value>", with paths such as "movies.2.title" and values as the
client stores them (scores normalised, end indexes computed, cut lengths in bytes).
"""
import argparse
import os
import random
from xml.sax.saxutils import escape, quoteattr

CHINESE = "电影故事长城山水风云天地人间春夏秋冬江湖英雄传奇"
LATIN_WORDS = ["night", "river", "storm", "garden", "silver", "echo", "harbor", "lantern"]


class Doc:
    def __init__(self, name, type_):
        self.name, self.type, self.xml, self.values = name, type_, [], []

    def put(self, path, value):
        self.values.append((path, str(value)))


def title(rng, i, chinese):
    if chinese:
        return "".join(rng.choice(CHINESE) for _ in range(2 + i % 4)) + str(i)
    return " ".join(rng.choice(LATIN_WORDS).capitalize() for _ in range(2)) + " " + str(i)


def score_text(i):
    return ["7", "12", "", ".5", "8.", "7.55", "9.1", "10", "-3", "."][i % 10]


def norm_score(s):
    if s == "":
        return "0.0"
    head = s[:3]

    def whole(d):
        try:
            n = int(d) if d.lstrip("-").isdigit() else int("".join(
                c for c in d[:1] if c in "-") + "".join(c for c in d if c.isdigit()) or 0)
        except ValueError:
            n = 0
        if n < 0:
            return "0.0"
        return "10" if n > 9 else "%d.0" % n

    if "." not in head:
        return whole(head)
    if head == ".":
        return "0.0"
    if head[0] == ".":
        return "0." + head[1:2]
    if head.index(".") == len(head) - 1 and len(head) == len(s):
        return whole(head[:-1])
    return head


def el(tag, text=None, **attrs):
    a = "".join(" %s=%s" % (k, quoteattr(str(v))) for k, v in attrs.items())
    if text is None:
        return "<%s%s/>" % (tag, a)
    return "<%s%s>%s</%s>" % (tag, a, escape(str(text)), tag)


def wrap(root, body, **attrs):
    a = "".join(" %s=%s" % (k, quoteattr(str(v))) for k, v in attrs.items())
    return '<?xml version="1.0" encoding="utf-8"?>\n<%s%s>\n%s\n</%s>\n' % (root, a, "\n".join(body), root)


def main_frame(rng, channels):
    d = Doc("main_frame.cxml", 0)
    tabs = []
    for i in range(channels):
        tab_type = 4 if i == channels - 1 else (1 if i == 0 else 2)
        t = title(rng, i, i % 2 == 0)
        value = "ch%d" % i
        url = "http://catalogue.test/xml/tab_%d.cxml" % i
        attrs = {"tab_type": tab_type, "value": value}
        if i == 0:
            attrs["selected"] = "yes"
        tabs.append("<tab_info %s>%s%s%s</tab_info>" % (
            " ".join("%s=%s" % (k, quoteattr(str(v))) for k, v in attrs.items()),
            el("title", t), el("url_btn", "ignored"), el("page_url", url)))
        p = "tabs.%d." % i
        d.put(p + "index", i)
        d.put(p + "tab_type", tab_type)
        d.put(p + "selected", 1 if i == 0 else 0)
        d.put(p + "title", t)
        d.put(p + "page_url", url)
        d.put(p + "value", value)
    d.put("tabs.count", channels)
    d.put("rmd_app_url", "http://catalogue.test/rmd_app.cxml")
    d.xml = wrap("main_frame", ["<tabs>"] + tabs + ["</tabs>", el("rmd_app_url", "http://catalogue.test/rmd_app.cxml")])
    return d


def film_fields(rng, i, mid):
    t = title(rng, i, i % 2 == 0)
    intro = "".join(rng.choice(CHINESE) for _ in range(6)) if i % 2 == 0 else "Latin intro %d" % i
    return {
        "title": t, "single_intro": "one line %d" % i, "update_info": "更新至%d集" % i,
        "url_poster": "http://img.test/p/%d.jpg" % mid, "url_poster_retina": "http://img.test/p/%d@2x.jpg" % mid,
        "url_movie_detail": "http://catalogue.test/movie/%d/detail.cxml" % mid,
        "url_comment": "http://catalogue.test/movie/%d/comments.cxml" % mid,
        "price": "%d.00" % (i % 5), "director": "导演%d" % i, "artist": "Actor %d, 演员%d" % (i, i),
        "area": "中国" if i % 3 else "USA", "url_action": "http://act.test/%d" % i,
    }, intro


def movie_list(rng, films, name="movie_list.cxml", start=0):
    d = Doc(name, 4)
    body = []
    for i in range(films):
        mid = 1000 + i
        f, intro = film_fields(rng, i, mid)
        s = score_text(i)
        parts = [el("pay_type", i % 3), el("year", 1990 + i % 30), el("version_tag", "HD%d" % (i % 3))]
        parts += [el(k, v) for k, v in f.items()]
        parts += [el("short_intro", intro), el("score", s) if s else "<score></score>"]
        body.append('<movie_info movie_id="%d" movie_type="%d" is_finished="%d" action="%d">%s</movie_info>' % (
            mid, i % 4, i % 2, i % 7, "".join(parts)))
        p = "movies.%d." % i
        for k, v in [("movie_id", mid), ("movie_type", i % 4), ("is_finished", i % 2), ("action", i % 7),
                     ("pay_type", i % 3), ("year", 1990 + i % 30), ("version_info", "HD%d" % (i % 3))]:
            d.put(p + k, v)
        for k, v in f.items():
            d.put(p + k, v)
        d.put(p + "intro", intro)
        d.put(p + "intro_movie_id", mid)
        d.put(p + "short_intro_len", len(intro.encode()))
        d.put(p + "score", norm_score(s))  # an empty element gives "0.0" too
    d.put("movies.count", films)
    attrs = dict(total_count=films * 3, start_index=start, return_count=films, total_page=3, current_page=1, pic_mode=2)
    for k in ("total_count", "start_index", "total_page", "current_page", "pic_mode"):
        d.put(k, attrs[k])
    d.put("end_index", start + films)
    d.put("url_next_movie_list", "http://catalogue.test/list?page=2")
    d.put("url_prior_movie_list", "http://catalogue.test/list?page=0")
    d.xml = wrap("page", ["<movie_list %s>" % " ".join("%s=\"%s\"" % kv for kv in attrs.items()),
                          el("url_next_movie_list", "http://catalogue.test/list?page=2"),
                          el("url_prior_movie_list", "http://catalogue.test/list?page=0")] + body + ["</movie_list>"])
    return d


def detail(rng, chinese):
    d = Doc("detail.cxml" if chinese else "detail_latin.cxml", 5)
    mid = 4242 if chinese else 4343
    f, _ = film_fields(rng, 0 if chinese else 1, mid)
    intro = "长城山水风云" if chinese else "Twelve lette"  # 18 bytes / 12 bytes
    body = [el(k, v) for k, v in f.items() if k not in ("url_movie_detail", "url_action")]
    body += [el("episode_count", 24), el("year", 2011), el("pay_type", 1), el("can_be_downloaded", 1), el("cp", 7),
             el("version_info", "蓝光"), el("tags", "剧情 爱情"), el("multi_episode_url", "http://catalogue.test/ep?"),
             el("related_movie_url", "http://catalogue.test/rel.cxml"), el("intro", intro),
             el("short_intro_len", 10), el("score", "8."), '<multi_episode_info per_return_count="20"/>']
    d.xml = wrap("page", body, movie_id=mid, movie_type=2, display_type=1, is_finished=1, pic_mode=3)
    for k, v in [("movie_id", mid), ("movie_type", 2), ("display_type", 1), ("is_finished", 1), ("pic_mode", 3),
                 ("episode_count", 24), ("year", 2011), ("pay_type", 1), ("can_be_downloaded", 1), ("cp", 7),
                 ("version_info", "蓝光"), ("tags", "剧情 爱情"), ("multi_episode_url", "http://catalogue.test/ep?"),
                 ("related_movie_url", "http://catalogue.test/rel.cxml"), ("intro", intro), ("intro_movie_id", mid),
                 ("short_intro_len", 18 if chinese else 10), ("score", "8.0"), ("per_return_count", 20)]:
        d.put(k, v)
    for k, v in f.items():
        if k not in ("url_movie_detail", "url_action"):
            d.put(k, v)
    return d


def episode_list(rng, episodes, levels):
    d = Doc("episode_list.cxml", 6)
    mid = 4242
    body = []
    for e in range(episodes):
        parts = []
        for pi in range(2):
            urls = []
            for lv in range(1, levels + 1):
                urls.append(el("url_play", "http://v.test/%d/%d/%d/%d.mp4" % (mid, e, pi, lv), display_level=lv))
                urls.append(el("url_download", "http://d.test/%d/%d/%d/%d.mp4" % (mid, e, pi, lv), display_level=lv))
            if levels >= 2:  # level 2 repeated: the same slot
                urls.append(el("url_play", "http://v.test/%d/%d/%d/2b.mp4" % (mid, e, pi), display_level=levels))
            parts.append('<part_info part_index="%d">%s</part_info>' % (pi, "".join(urls)))
            p = "episodes.%d.parts.%d." % (e, pi)
            d.put(p + "part_index", pi)
            d.put(p + "movie_id", mid)
            d.put(p + "episode_index", e + 1)
            for s in range(4):
                lv = s + 1 if s < levels else 0
                d.put(p + "urls.%d.display_level" % s, lv)
                play = "http://v.test/%d/%d/%d/%d.mp4" % (mid, e, pi, lv) if lv else ""
                if lv and lv == levels and levels >= 2:
                    play = "http://v.test/%d/%d/%d/2b.mp4" % (mid, e, pi)
                d.put(p + "urls.%d.url_play" % s, play)
                d.put(p + "urls.%d.url_download" % s, "http://d.test/%d/%d/%d/%d.mp4" % (mid, e, pi, lv) if lv else "")
        t = title(rng, e, e % 2 == 0)
        body.append('<episode_info episode_index="%d">%s%s%s%s%s%s</episode_info>' % (
            e + 1, el("episode_title", t), el("short_intro", "第%d集" % (e + 1)), el("date", "2012-01-%02d" % (e % 28 + 1)),
            el("trailertime", e * 10), el("url_episode_poster", "http://img.test/e/%d.jpg" % e), "".join(parts)))
        p = "episodes.%d." % e
        for k, v in [("movie_id", mid), ("episode_index", e + 1), ("episode_title", t), ("short_intro", "第%d集" % (e + 1)),
                     ("date", "2012-01-%02d" % (e % 28 + 1)), ("trailertime", e * 10),
                     ("url_episode_poster", "http://img.test/e/%d.jpg" % e), ("parts.count", 2)]:
            d.put(p + k, v)
    d.put("episodes.count", episodes)
    for k, v in [("movie_id", mid), ("total_count", episodes), ("start_index", 1), ("end_index", 1 + episodes),
                 ("return_count", episodes), ("total_page", 1), ("current_page", 1)]:
        d.put(k, v)
    d.xml = wrap("page", ['<multi_episodes total_count="%d" return_count="%d" total_page="1" current_page="1" start_index="1">'
                          % (episodes, episodes)] + body + ["</multi_episodes>"], movie_id=mid)
    return d


def comments(rng, n):
    d = Doc("comments.cxml", 9)
    body = []
    for i in range(n):
        f = dict(review_title=title(rng, i, True), review_content="评论内容 %d" % i, author="user%d" % i, date="2012-02-%02d" % (i + 1))
        body.append('<review_info review_index="%d">%s%s%s</review_info>' % (
            i, "".join(el(k, v) for k, v in f.items()), el("star", i % 5), el("recommend", i % 2)))
        p = "reviews.%d." % i
        d.put(p + "movie_id", 4242)
        d.put(p + "review_index", i)
        for k, v in f.items():
            d.put(p + k, v)
        d.put(p + "star", i % 5)
        d.put(p + "recommend", i % 2)
    d.put("reviews.count", n)
    for k, v in [("movie_id", 4242), ("total_count", 50), ("start_index", 10), ("end_index", 10 + n), ("total_page", 5),
                 ("current_page", 2), ("url_next_movie_reviews", "http://c.test/next"), ("url_prior_movie_reviews", "http://c.test/prior")]:
        d.put(k, v)
    d.xml = wrap("page", ['<moive_reviews total_count="50" start_index="10" return_count="%d" total_page="5" current_page="2">' % n,
                          el("url_next_movie_reviews", "http://c.test/next"), el("url_prior_movie_reviews", "http://c.test/prior")]
                 + body + ["</moive_reviews>"], movie_id=4242)
    return d


def related(rng, n):
    d = Doc("related_movie_list.cxml", 10)
    body = []
    for i in range(n):
        mid = 2000 + i
        f = dict(title=title(rng, i, i % 2 == 1), single_intro="rel %d" % i, url_poster="http://img.test/r/%d.jpg" % mid,
                 url_poster_retina="http://img.test/r/%d@2x.jpg" % mid, url_movie_detail="http://c.test/m/%d" % mid, score=score_text(i) or "5")
        body.append('<movie_info movie_id="%d">%s</movie_info>' % (mid, "".join(el(k, v) for k, v in f.items())))
        d.put("movies.%d.movie_id" % i, mid)
        for k, v in f.items():
            d.put("movies.%d.%s" % (i, k), v)
    d.put("movies.count", n)
    for k, v in [("movie_id", 4242), ("total_count", n), ("start_index", 0), ("end_index", n), ("total_page", 1),
                 ("current_page", 1), ("url_next_multi_parts", "http://c.test/rn"), ("url_pre_multi_parts", "http://c.test/rp")]:
        d.put(k, v)
    d.xml = wrap("page", ['<related_movies total_count="%d" start_index="0" return_count="%d" total_page="1" current_page="1">' % (n, n),
                          el("title", "相关影片"), el("url_next_multi_parts", "http://c.test/rn"), el("url_pre_multi_parts", "http://c.test/rp")]
                 + body + ["</related_movies>"], movie_id=4242)
    return d


def search_page(rng, n):
    d = Doc("search_page_info.cxml", 12)
    body = [el("url_query", "http://s.test/search?")]
    for i in range(3):
        body.append(el("type_info", "类型%d" % i, code="c%d" % i, url_value=i + 1))
        for k, v in [("url_value", i + 1), ("name", "类型%d" % i), ("code", "c%d" % i)]:
            d.put("types.%d.%s" % (i, k), v)
    d.put("types.count", 3)
    for fi in range(2):
        secs = []
        for si in range(2):
            movies = []
            for mi in range(n):
                mid = 3000 + fi * 100 + si * 10 + mi
                t = title(rng, mi, mi % 2 == 0)
                movies.append('<movie_info movie_id="%d" movie_type="%d" total_episode_num="%d">%s%s</movie_info>' % (
                    mid, mi % 3, mi + 1, el("title", t), el("url_movie_detail", "http://c.test/m/%d" % mid)))
                p = "filters.%d.sections.%d.movies.%d." % (fi, si, mi)
                for k, v in [("movie_id", mid), ("movie_type", mi % 3), ("total_episode_num", mi + 1), ("title", t),
                             ("url_movie_detail", "http://c.test/m/%d" % mid)]:
                    d.put(p + k, v)
            secs.append("<sec_area>%s%s</sec_area>" % (el("sec_title", "分区%d" % si), "".join(movies)))
            d.put("filters.%d.sections.%d.sec_title" % (fi, si), "分区%d" % si)
            d.put("filters.%d.sections.%d.movies.count" % (fi, si), n)
        body.append('<filter value="f%d" total_count="9" start_index="%d" return_count="4" total_page="3" current_page="1">%s%s</filter>' % (
            fi, fi * 2, el("filter_text", "热门%d" % fi), "".join(secs)))
        for k, v in [("value", "f%d" % fi), ("total_count", 9), ("start_index", fi * 2), ("end_index", fi * 2 + 4),
                     ("total_page", 3), ("current_page", 1), ("filter_text", "热门%d" % fi), ("sections.count", 2)]:
            d.put("filters.%d.%s" % (fi, k), v)
    d.put("filters.count", 2)
    d.put("url_query", "http://s.test/search?")
    d.xml = wrap("page", body)
    return d


def search_result(rng, n):
    d = Doc("search_page_result.cxml", 14)
    body = []
    for li, (tag, key) in enumerate([("query_result_movie_list", "results"), ("recommend_movie_list", "recommended")]):
        films = []
        for i in range(n):
            mid = 5000 + li * 100 + i
            f, intro = film_fields(rng, i, mid)
            f["version_info"] = "v%d" % i
            del f["update_info"]  # not read from search results
            s = score_text(i + li)
            films.append('<movie_info movie_id="%d" movie_type="1" action="3" total_episode_num="%d">%s%s%s%s%s</movie_info>' % (
                mid, i + 2, "".join(el(k, v) for k, v in f.items()), el("pay_type", 2), el("year", 2000 + i),
                el("short_intro", intro), el("score", s) if s else ""))
            p = "%s.movies.%d." % (key, i)
            for k, v in [("movie_id", mid), ("movie_type", 1), ("action", 3), ("episode_count", i + 2), ("pay_type", 2),
                         ("year", 2000 + i), ("intro", intro), ("intro_movie_id", mid), ("short_intro_len", len(intro.encode())),
                         ("score", norm_score(s) if s else "")]:
                d.put(p + k, v)
            for k, v in f.items():
                d.put(p + k, v)
        body.append('<%s total_count="%d" start_index="0" return_count="%d" total_page="1" current_page="1">%s</%s>' % (
            tag, n, n, "".join(films), tag))
        for k, v in [("total_count", n), ("start_index", 0), ("end_index", n), ("total_page", 1), ("current_page", 1),
                     ("movies.count", n)]:
            d.put("%s.%s" % (key, k), v)
    d.xml = wrap("page", body)
    return d


def suggestions(rng, n):
    d = Doc("suggestions.xml", 13)
    items = []
    for i in range(n):
        t = title(rng, i, i % 2 == 0)
        items.append('<item id="%d">%s</item>' % (i + 1, el("title", t)))
        d.put("items.%d.id" % i, i + 1)
        d.put("items.%d.title" % i, t)
    d.put("items.count", n)
    d.xml = wrap("root", items)
    return d


def rmd_apps(rng, n):
    d = Doc("recommend_app.cxml", 2)
    body = []
    app = 0
    for pi in range(2):
        apps = []
        for _ in range(n):
            f = dict(title=title(rng, app, app % 2 == 0), app_intro="介绍%d" % app, app_scheme="app%d://" % app,
                     url_app_store="http://store.test/%d" % app, url_app_icon="http://img.test/icon/%d.png" % app)
            apps.append('<app_info app_id="%d">%s</app_info>' % (700 + app, "".join(el(k, v) for k, v in f.items())))
            d.put("apps.%d.app_id" % app, 700 + app)
            for k, v in f.items():
                d.put("apps.%d.%s" % (app, k), v)
            app += 1
        body.append('<page index="%d" selected="%d" en_title="Page%d" cn_title="页%d" url="http://r.test/%d">%s%s</page>' % (
            pi, 1 if pi == 0 else 0, pi, pi, pi, el("url_ex", "x"), "".join(apps)))
        for k, v in [("index", pi), ("selected", 1 if pi == 0 else 0), ("en_title", "Page%d" % pi), ("cn_title", "页%d" % pi),
                     ("url", "http://r.test/%d" % pi)]:
            d.put("pages.%d.%s" % (pi, k), v)
    d.put("pages.count", 2)
    d.put("apps.count", app)
    d.put("en_title", "Apps")
    d.put("cn_title", "应用推荐")
    d.xml = wrap("ipadlumbra", body, en_title="Apps", cn_title="应用推荐")
    return d


def home_page(rng, n, ex):
    x = "_ex" if ex else ""
    d = Doc("home_page_frame_ex.cxml" if ex else "home_page_frame.cxml", 1)
    body = ['<big_poster_list%s total_count%s="%d">' % (x, x, n)]
    for i in range(n):
        mid = 6000 + i
        t = title(rng, i, True)
        body.append('<big_poster_movie_info%s rmd_index="%d" movie_id%s="%d" movie_type%s="%d">%s%s%s%s%s%s%s%s</big_poster_movie_info%s>' % (
            x, i, x, mid, x, i % 3, el("title" + x, t), el("short_intro" + x, "大片%d" % i),
            '<url_movie_detail%s action%s="2" ch_title%s="详情" en_title%s="Detail">http://c.test/m/%d</url_movie_detail%s>' % (x, x, x, x, mid, x),
            el("version" + x, "v%d" % i), el("url_big_poster" + x, "http://img.test/b/%d.jpg" % mid),
            el("url_big_poster_retina", "http://img.test/b/%d@2x.jpg" % mid), el("url_movie_poster" + x, "http://img.test/m/%d.jpg" % mid),
            el("url_movie_poster_retina", "http://img.test/m/%d@2x.jpg" % mid), x))
        p = "big_posters.%d." % i
        for k, v in [("rmd_index", i), ("movie_id", mid), ("movie_type", i % 3), ("title", t), ("intro", "大片%d" % i),
                     ("url_movie_detail", "http://c.test/m/%d" % mid), ("action", 2), ("ch_title", "详情"), ("en_title", "Detail"),
                     ("version", "v%d" % i), ("url_big_poster", "http://img.test/b/%d.jpg" % mid),
                     ("url_big_poster_retina", "http://img.test/b/%d@2x.jpg" % mid), ("url_movie_poster", "http://img.test/m/%d.jpg" % mid),
                     ("url_movie_poster_retina", "http://img.test/m/%d@2x.jpg" % mid)]:
            d.put(p + k, v)
    body.append("</big_poster_list%s>" % x)
    body.append("<recommend_list%s>" % x)
    for r in range(2):
        films = []
        for i in range(n):
            mid = 7000 + r * 100 + i
            t = title(rng, i, i % 2 == 1)
            films.append('<recommend_movie_info%s movie_id%s="%d" movie_type%s="1">%s%s%s%s%s%s%s</recommend_movie_info%s>' % (
                x, x, mid, x, el("title" + x, t), el("single_intro" + x, "推荐%d" % i), el("url_movie_detail" + x, "http://c.test/m/%d" % mid),
                el("pay_type" + x, 1), el("score" + x, "8.8"), el("url_poster" + x, "http://img.test/p/%d.jpg" % mid),
                el("url_poster_retina", "http://img.test/p/%d@2x.jpg" % mid), x))
            p = "recommends.%d.movies.%d." % (r, i)
            for k, v in [("movie_id", mid), ("movie_type", 1), ("title", t), ("intro", "推荐%d" % i),
                         ("url_movie_detail", "http://c.test/m/%d" % mid), ("pay_type", 1), ("score", "8.8"),
                         ("url_movie_poster", "http://img.test/p/%d.jpg" % mid), ("url_movie_poster_retina", "http://img.test/p/%d@2x.jpg" % mid)]:
                d.put(p + k, v)
        body.append('<recommend_info%s index%s="%d" action%s="1" selected%s="%d">%s<url%s action%s="5" ch_title%s="更多" en_title%s="More">http://c.test/rec/%d</url%s>%s</recommend_info%s>' % (
            x, x, r, x, x, 1 if r == 0 else 0, el("recommend_title" + x, "推荐%d" % r), x, x, x, x, r, x, "".join(films), x))
        for k, v in [("index", r), ("action", 5), ("selected", 1 if r == 0 else 0), ("recommend_title", "推荐%d" % r),
                     ("url", "http://c.test/rec/%d" % r), ("ch_title", "更多"), ("en_title", "More"), ("movies.count", n)]:
            d.put("recommends.%d.%s" % (r, k), v)
    body.append("</recommend_list%s>" % x)
    body.append('<ranking_list%s><url%s action%s="9" en_title%s="Top" ch_title%s="排行">http://c.test/top</url%s>' % (x, x, x, x, x, x))
    for i in range(n):
        mid = 8000 + i
        t = title(rng, i, True)
        body.append('<ranking_movie_info%s movie_id%s="%d">%s%s%s%s</ranking_movie_info%s>' % (
            x, x, mid, el("title" + x, t), el("url_movie_detail" + x, "http://c.test/m/%d" % mid),
            el("url_movie_poster" + x, "http://img.test/k/%d.jpg" % mid), el("version" + x, "r%d" % i), x))
        p = "ranking.%d." % i
        for k, v in [("movie_id", mid), ("ranking_index", i + 1), ("title", t), ("url_movie_detail", "http://c.test/m/%d" % mid),
                     ("url_movie_poster", "http://img.test/k/%d.jpg" % mid), ("version", "r%d" % i)]:
            d.put(p + k, v)
    body.append("</ranking_list%s>" % x)
    d.put("total_count", 0 if ex else n)
    d.put("total_count_ex", n if ex else 0)
    for k, v in [("big_posters.count", n), ("recommends.count", 2), ("ranking.count", n), ("action", 9),
                 ("url", "http://c.test/top"), ("en_title", "Top"), ("ch_title", "排行")]:
        d.put(k, v)
    d.xml = wrap("page", body)
    return d


def query_frame(rng):
    d = Doc("query_frame.cxml", 3)
    body = ["<order>"]
    for i in range(5):  # the fifth is not read
        sel = i == 2
        body.append('<field value="o%d" text="排序%d"%s/>' % (i, i, ' selected="1"' if sel else ""))
    body.append("</order>")
    for g, n in enumerate([3, 20, 2]):
        fields = []
        if g == 1:
            fields.append(el("filter_item_count", 20))
        width = 256 if g == 0 else 64
        for i in range(n):
            value = "v%d_%d" % (g, i) + ("x" * 80 if (g == 1 and i == 0) else "")
            sel = i == 1
            fields.append('<field value="%s"%s>%s</field>' % (value, ' selected="y"' if sel else "", el("text", "选项%d" % i)))
            d.put("groups.%d.%d.value" % (g, i), value.encode()[:width - 1].decode())
            d.put("groups.%d.%d.text" % (g, i), "选项%d" % i)
            d.put("groups.%d.%d.selected" % (g, i), 1 if sel else 0)
        body.append("<filter>%s%s%s</filter>" % (el("filter_text", "分组%d" % g), el("filter_text_en", "Group%d" % g), "".join(fields)))
        d.put("groups.%d.count" % g, n)
        d.put("groups.%d.capacity" % g, 20 if g == 1 else 15)
        d.put("groups.%d.filter_text" % g, "分组%d" % g)
        d.put("groups.%d.filter_text_en" % g, "Group%d" % g)
        d.put("groups.%d.selected" % g, 1)
    body.append(el("url_query", "http://c.test/q?"))
    for i in range(4):
        d.put("orders.%d.value" % i, "o%d" % i)
        d.put("orders.%d.text" % i, "排序%d" % i)
        d.put("orders.%d.selected" % i, 1 if i == 2 else 0)
    d.put("order_count", 4)
    d.put("selected_order", 2)
    d.put("url_query", "http://c.test/q?")
    d.xml = wrap("page", body)
    return d


def video_ads(rng, n):
    d = Doc("video_ads.xml", 16)
    body = []
    for i in range(n):
        f = dict(ad_play_url="http://ad.test/v/%d.mp4" % i, ad_click_tj_url="http://tj.test/c/%d" % i, ad_other_tj_url="http://tj.test/o/%d" % i)
        body.append('<ad_info index="%d" ad_id="%d" ad_len="%d">%s</ad_info>' % (i, 900 + i, 15, "".join(el(k, v) for k, v in f.items())))
        for k, v in [("index", i), ("ad_id", 900 + i), ("ad_len", 15)] + list(f.items()):
            d.put("ads.%d.%s" % (i, k), v)
    d.put("ads.count", n)
    d.put("total_len", 15 * n)
    d.put("play_len", 15)
    d.xml = wrap("ads", body, total_len=15 * n, play_len=15)
    return d


def home_ads(rng, n):
    d = Doc("home_page_ads.xml", 17)
    plain, rmd = [], []
    for i in range(n):
        for kind in ("", "rmd_"):
            t = title(rng, i, True)
            texts = [(kind + "title", "title", t), (kind + "short_intro", "short_intro", "广告%d" % i),
                     (("rmd_url_poster" if kind else "url_big_poster"), "url_big_poster", "http://ad.test/b/%d.jpg" % i),
                     (("rmd_url_poster_retina" if kind else "url_big_poster_retina"), "url_big_poster_retina", "http://ad.test/b/%d@2x.jpg" % i),
                     (kind + "ad_click_tj_url", "ad_click_tj_url", "http://tj.test/c/%d" % i),
                     (kind + "ad_other_tj_url", "ad_other_tj_url", "http://tj.test/o/%d" % i),
                     (kind + "ad_other_tj_click_url", "ad_other_tj_click_url", "http://tj.test/oc/%d" % i)]
            inner = '<%sad_url action="4" ch_title="看看" en_title="Look">http://ad.test/%d</%sad_url>' % (kind, i, kind)
            inner += "".join(el(tag, v) for tag, _, v in texts)
            key = "rmd_ads" if kind else "ads"
            if kind:
                rmd.append('<rmd_ad_info index="%d" ad_id="%d" ad_page="%d" ad_pos="%d">%s</rmd_ad_info>' % (i, 1100 + i, i % 2, i, inner))
                ints = [("first", i), ("second", 1100 + i), ("third", i % 2)]
            else:
                plain.append('<ad_info rmd_index="%d" index="%d" ad_id="%d" ad_pos="%d">%s</ad_info>' % (i + 10, i, 1000 + i, i, inner))
                ints = [("first", i + 10), ("second", i), ("third", 1000 + i)]
            p = "%s.%d." % (key, i)
            for k, v in ints + [("ad_pos", i), ("ad_url", "http://ad.test/%d" % i), ("action", 4), ("ch_title", "看看"), ("en_title", "Look")]:
                d.put(p + k, v)
            for _, field, v in texts:
                d.put(p + field, v)
    d.put("count", n)
    d.put("rmd_count", n)
    d.put("ads.count", n)
    d.put("rmd_ads.count", n)
    d.xml = wrap("root", ['<ads count="%d">' % n] + plain + ["</ads>", '<rmd_ads count="%d">' % n] + rmd + ["</rmd_ads>"])
    return d


def invalid_ads(rng, n):
    d = Doc("invalid_ads.xml", 18)
    body = ['<ad_info index="%d" ad_id="%d"/>' % (i, 1200 + i) for i in range(n)]
    for i in range(n):
        d.put("ads.%d.index" % i, i)
        d.put("ads.%d.ad_id" % i, 1200 + i)
    d.put("count", n)
    d.put("ads.count", n)
    d.xml = wrap("ads", body, count=n)
    return d


def loading_report(rng):
    d = Doc("loading_report.xml", 19)
    d.put("report", "http://tj.test/loading?id=1")
    d.xml = wrap("root", [el("ad_other_tj_url", "http://tj.test/loading?id=1")])
    return d


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--channels", type=int, default=5)
    ap.add_argument("--films", type=int, default=12)
    ap.add_argument("--episodes", type=int, default=6)
    ap.add_argument("--levels", type=int, default=4)
    ap.add_argument("--ads", type=int, default=3)
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--only", choices=["movie_list"])
    ap.add_argument("--target-bytes", type=int, default=0)
    a = ap.parse_args()
    rng = random.Random(a.seed)
    os.makedirs(a.out, exist_ok=True)
    if a.only == "movie_list":
        films = max(a.films, 1)
        while True:
            d = movie_list(rng, films)
            if len(d.xml.encode()) >= a.target_bytes:
                break
            films *= 2
        docs = [d]
    else:
        docs = [main_frame(rng, a.channels), home_page(random.Random(a.seed), a.films // 3 or 1, False),
                home_page(random.Random(a.seed), a.films // 3 or 1, True),
                rmd_apps(rng, 3), query_frame(rng), movie_list(rng, a.films), detail(rng, True), detail(rng, False),
                episode_list(rng, a.episodes, a.levels), comments(rng, 5), related(rng, 4), search_page(rng, 3),
                search_result(rng, a.films // 2 or 1), suggestions(rng, 6), video_ads(rng, a.ads), home_ads(rng, a.ads),
                invalid_ads(rng, a.ads), loading_report(rng)]
    with open(os.path.join(a.out, "listing.txt"), "w", encoding="utf-8") as listing:
        for d in docs:
            with open(os.path.join(a.out, d.name), "w", encoding="utf-8") as f:
                f.write(d.xml)
            listing.write("%s\t#type\t%d\n" % (d.name, d.type))
            for path, value in d.values:
                listing.write("%s\t%s\t%s\n" % (d.name, path, value))


if __name__ == "__main__":
    main()
