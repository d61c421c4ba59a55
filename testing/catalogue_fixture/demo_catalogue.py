#!/usr/bin/env python3
"""The demo catalogue of the catalogue stand-in: a home channel, three category channels over 72
films and series, the search tab, and every film's detail, episodes, comments and related films.
serve.py serves it by default; gen_catalogue.py's documents stay the parsers' fixtures.

Usage: demo_catalogue.py --out DIR [--pictures DIR]

--out writes the documents and "films.json", the film table from which serve.py answers the
movie lists (by channel, kind, region, year, order and page), the searches and the suggestions.
--pictures makes the posters, carousel pictures, stills and app icons with the ffmpeg command
line (lavfi sources with drawtext in WenQuanYi Micro Hei and DejaVu Sans), at most once: a folder
that holds the marker ".made2" is kept as it is. Paths inside it are the stand-in's picture paths
("img.test/p/<id>.jpg" and so on).
"""
import argparse
import json
import fcntl
import os
import re
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gen_catalogue import el, wrap  # noqa: E402

CN_FONT = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc"
LATIN_FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"

PLACES = [("长安", "Chang'an"), ("江南", "Southland"), ("北城", "North City"), ("雾港", "Fog Harbor"),
          ("山海", "Mountains and Seas"), ("星河", "Star River"), ("青石巷", "Bluestone Lane"),
          ("白塔", "White Tower"), ("风起", "Rising Wind"), ("月下", "Under the Moon"),
          ("南国", "Southern Land"), ("雪原", "Snowfield")]
ENDINGS = [("往事", "Memories"), ("夜行", "Night Walk"), ("之恋", "Love"), ("密码", "Code"),
           ("传奇", "Legend"), ("归途", "Way Home")]
KINDS = [("drama", "剧情"), ("action", "动作"), ("comedy", "喜剧"), ("romance", "爱情"),
         ("scifi", "科幻"), ("mystery", "悬疑")]
REGIONS = [("cn", "内地"), ("hk", "香港"), ("us", "美国"), ("jp", "日本"), ("kr", "韩国")]
YEARS = list(range(2012, 2000, -1))
ORDERS = [("hot", "最热"), ("new", "最新"), ("score", "评分")]
# Channels: tab index, value, title, tab type (1 posters, 2 list mode), films, episodes each.
CHANNELS = [(1, "movie", "电影", 1, 36, 1), (2, "tv", "电视剧", 1, 24, 12), (3, "anime", "动漫", 2, 12, 10)]
PAGE_SIZE = 30
COLOURS = ["0x1f3a5f", "0xc0392b", "0x16a085", "0x8e44ad", "0xd35400", "0x2c3e50", "0xf1c40f",
           "0x27ae60", "0x2980b9", "0xe74c3c", "0x7f8c8d", "0x6c3483", "0x117864", "0xb9770e"]
FIRST_ID = 1001
# The carousel's big posters by recommendation row (the row's tab position is their rmd_index):
# the hot films, the hot series and the anime picks each turn their own.
BIG_POSTERS = [(1001, 1005, 1010, 1015, 1020, 1025), (1037, 1040, 1044, 1048), (1061, 1064, 1067, 1070)]
# The pictures' marker: a folder made by an older drawing (another marker) is drawn again.
PICTURES_MARKER = ".made2"


def films():
    """The film table: 72 films, ids from 1001, in channel order."""
    out, n = [], 0
    for tab, value, _, _, count, episodes in CHANNELS:
        for i in range(count):
            place, ending = PLACES[n % 12], ENDINGS[(n // 12 + n) % 6]
            kind, region = KINDS[(n * 5) % 6], REGIONS[(n * 7 + n // 5) % 5]
            out.append({
                "id": FIRST_ID + n, "channel": value, "tab": tab,
                "title": place[0] + ending[0], "en": "%s %s" % (place[1], ending[1]),
                "kind": kind[0], "kind_text": kind[1], "region": region[0], "region_text": region[1],
                "year": YEARS[(n * 3) % len(YEARS)], "score": round(6.0 + ((n * 37) % 39) / 10.0, 1),
                "hot": (n * 53) % 97, "episodes": episodes,
                "director": "导演" + "甲乙丙丁戊己庚辛"[n % 8] + "明", "artist": "演员%s, 演员%s" % ("ABCDEF"[n % 6], "GHIJKL"[n % 6]),
            })
            n += 1
    return out


def film_info(f, tag="movie_info"):
    intro = "%s，%s%d年出品的%s片。%s" % (f["en"], f["region_text"], f["year"], f["kind_text"], f["title"])
    update = "共%d集" % f["episodes"] if f["episodes"] > 1 else "HD"
    parts = [el("pay_type", 0), el("year", f["year"]), el("version_tag", "HD"), el("title", f["title"]),
             el("single_intro", f["en"]), el("update_info", update),
             el("url_poster", "http://img.test/p/%d.jpg" % f["id"]),
             el("url_poster_retina", "http://img.test/p/%d@2x.jpg" % f["id"]),
             el("url_movie_detail", "http://catalogue.test/movie/%d/detail.cxml" % f["id"]),
             el("url_comment", "http://catalogue.test/movie/%d/comments.cxml" % f["id"]),
             el("price", "0.00"), el("director", f["director"]), el("artist", f["artist"]),
             el("area", f["region_text"]), el("short_intro", intro), el("score", "%.1f" % f["score"])]
    return '<%s movie_id="%d" movie_type="%d" is_finished="1" action="0" total_episode_num="%d">%s</%s>' % (
        tag, f["id"], 2 if f["episodes"] > 1 else 1, f["episodes"], "".join(parts), tag)


def order_key(order):
    return {"new": lambda f: (-f["year"], f["id"]), "score": lambda f: (-f["score"], f["id"])}.get(
        order, lambda f: (-f["hot"], f["id"]))


def select(table, tab_code, kind, year, region, order):
    """The films of a channel under a selection (codes "all" or the groups' values)."""
    out = [f for f in table if f["channel"] == tab_code]
    if kind not in ("all", "tall"):
        out = [f for f in out if "t" + f["kind"] == kind]
    if year not in ("all", "yall"):
        out = [f for f in out if "y%d" % f["year"] == year]
    if region not in ("all", "aall"):
        out = [f for f in out if "a" + f["region"] == region]
    return sorted(out, key=order_key(order))


def movie_list(chosen, page, pic_mode=2):
    """One list page of the chosen films (pages from 1)."""
    pages = max(1, (len(chosen) + PAGE_SIZE - 1) // PAGE_SIZE)
    page = min(max(page, 1), pages)
    start = (page - 1) * PAGE_SIZE
    shown = chosen[start:start + PAGE_SIZE]
    head = '<movie_list total_count="%d" start_index="%d" return_count="%d" total_page="%d" current_page="%d" pic_mode="%d">' % (
        len(chosen), start, len(shown), pages, page, pic_mode)
    return wrap("page", [head] + [film_info(f) for f in shown] + ["</movie_list>"])


def search_result(table, keyword):
    key = keyword.strip().lower()
    found = [f for f in table if key and (key in f["title"].lower() or key in f["en"].lower())]
    found.sort(key=lambda f: f["id"])
    rec = sorted(table, key=lambda f: (-f["score"], f["id"]))[:8]
    body = []
    for tag, films_ in (("query_result_movie_list", found[:60]), ("recommend_movie_list", rec)):
        body.append('<%s total_count="%d" start_index="0" return_count="%d" total_page="1" current_page="1">%s</%s>' % (
            tag, len(films_), len(films_), "".join(film_info(f) for f in films_), tag))
    return wrap("page", body)


def suggestions(table, keyword):
    key = keyword.strip().lower()
    words = []
    for f in table:
        for t in (f["title"], f["en"]):
            if key and key in t.lower() and t not in words:
                words.append(t)
    return wrap("root", ['<item id="%d">%s</item>' % (i + 1, el("title", t)) for i, t in enumerate(words[:10])])


def main_frame():
    tabs = ['<tab_info tab_type="0" value="home" selected="yes">%s%s</tab_info>' % (
        el("title", "首页"), el("page_url", "http://catalogue.test/xml/tab_0.cxml"))]
    for tab, value, title, tab_type, _, _ in CHANNELS:
        tabs.append('<tab_info tab_type="%d" value="%s">%s%s</tab_info>' % (
            tab_type, value, el("title", title), el("page_url", "http://catalogue.test/xml/tab_%d.cxml" % tab)))
    tabs.append('<tab_info tab_type="4" value="search">%s%s</tab_info>' % (
        el("title", "搜索"), el("page_url", "http://catalogue.test/xml/tab_%d.cxml" % (len(CHANNELS) + 1))))
    return wrap("main_frame", ["<tabs>"] + tabs + ["</tabs>", el("rmd_app_url", "http://catalogue.test/rmd_app.cxml")])


def query_frame(tab, table):
    mine = [f for f in table if f["tab"] == tab]
    body = ["<order>"]
    body += ['<field value="%s" text="%s"%s/>' % (v, t, ' selected="1"' if i == 0 else "") for i, (v, t) in enumerate(ORDERS)]
    body.append("</order>")
    # The codes become parts of "_"-separated list names: none holds "_".
    groups = [("类型", "Kind", [("tall", "全部")] + [("t" + k, t) for k, t in KINDS]),
              ("年份", "Year", [("yall", "全部")] + [("y%d" % y, str(y)) for y in sorted({f["year"] for f in mine}, reverse=True)]),
              ("地区", "Region", [("aall", "全部")] + [("a" + k, t) for k, t in REGIONS])]
    for text, en, items in groups:
        fields = "".join('<field value="%s"%s>%s</field>' % (v, ' selected="1"' if i == 0 else "", el("text", t))
                         for i, (v, t) in enumerate(items))
        body.append("<filter>%s%s%s</filter>" % (el("filter_text", text), el("filter_text_en", en), fields))
    body.append(el("url_query", "http://c.test/q?"))
    return wrap("page", body)


def home_page(table):
    by_id = {f["id"]: f for f in table}
    big = [(row, by_id[i]) for row, ids in enumerate(BIG_POSTERS) for i in ids]
    body = ['<big_poster_list total_count="%d">' % len(big)]
    for row, f in big:
        body.append('<big_poster_movie_info rmd_index="%d" movie_id="%d" movie_type="%d">%s%s%s%s%s%s</big_poster_movie_info>' % (
            row, f["id"], 2 if f["episodes"] > 1 else 1, el("title", f["title"]), el("short_intro", "%s · %s" % (f["en"], f["kind_text"])),
            '<url_movie_detail action="0">http://catalogue.test/movie/%d/detail.cxml</url_movie_detail>' % f["id"],
            el("version", "HD"), el("url_big_poster", "http://img.test/b/%d.jpg" % f["id"]),
            el("url_movie_poster", "http://img.test/p/%d.jpg" % f["id"])))
    body.append("</big_poster_list><recommend_list>")
    rows = [("热播电影", [f for f in table if f["channel"] == "movie"][:10]),
            ("热门剧集", [f for f in table if f["channel"] == "tv"][:10]),
            ("动漫精选", [f for f in table if f["channel"] == "anime"][:10])]
    for r, (title, row) in enumerate(rows):
        films_ = "".join('<recommend_movie_info movie_id="%d" movie_type="%d">%s%s%s%s%s%s</recommend_movie_info>' % (
            f["id"], 2 if f["episodes"] > 1 else 1, el("title", f["title"]), el("single_intro", f["en"]),
            el("url_movie_detail", "http://catalogue.test/movie/%d/detail.cxml" % f["id"]), el("pay_type", 0),
            el("score", "%.1f" % f["score"]), el("url_poster", "http://img.test/p/%d.jpg" % f["id"])) for f in row)
        body.append('<recommend_info index="%d" action="0" selected="%d">%s%s</recommend_info>' % (
            r, 1 if r == 0 else 0, el("recommend_title", title), films_))
    # A link button: the festival's page in the in-app web page.
    body.append('<recommend_info index="%d" action="1" selected="0">%s<url action="1" ch_title="影展" en_title="Festival">'
                'http://web.test/festival.html</url></recommend_info>' % (len(rows), el("recommend_title", "影展专题")))
    body.append("</recommend_list>")
    body.append('<ranking_list><url action="0" en_title="Top" ch_title="排行">http://catalogue.test/top</url>')
    for f in sorted(table, key=lambda f: (-f["score"], f["id"]))[:10]:
        body.append('<ranking_movie_info movie_id="%d">%s%s%s%s</ranking_movie_info>' % (
            f["id"], el("title", f["title"]), el("url_movie_detail", "http://catalogue.test/movie/%d/detail.cxml" % f["id"]),
            el("url_movie_poster", "http://img.test/p/%d.jpg" % f["id"]), el("version", "%.1f" % f["score"])))
    body.append("</ranking_list>")
    return wrap("page", body)


def home_ads():
    ad = ('<ad_info rmd_index="0" index="0" ad_id="1000" ad_pos="3">'
          '<ad_url action="1" ch_title="电影节" en_title="Festival">http://web.test/festival.html</ad_url>'
          + el("title", "光影电影节") + el("short_intro", "Lumbra Film Festival")
          + el("url_big_poster", "http://ad.test/b/0.jpg") + el("ad_click_tj_url", "http://tj.test/c/0?id=1000")
          + el("ad_other_tj_url", "http://tj.test/o/0") + el("ad_other_tj_click_url", "http://tj.test/oc/0") + "</ad_info>")
    return wrap("root", ['<ads count="1">', ad, "</ads>", '<rmd_ads count="0">', "</rmd_ads>"])


def detail(f, table):
    series = f["episodes"] > 1
    body = [el("title", f["title"]), el("single_intro", f["en"]), el("update_info", "共%d集" % f["episodes"] if series else "HD"),
            el("url_poster", "http://img.test/p/%d.jpg" % f["id"]), el("url_poster_retina", "http://img.test/p/%d@2x.jpg" % f["id"]),
            el("url_comment", "http://catalogue.test/movie/%d/comments.cxml" % f["id"]), el("price", "0.00"),
            el("director", f["director"]), el("artist", f["artist"]), el("area", f["region_text"]),
            el("episode_count", f["episodes"]), el("year", f["year"]), el("pay_type", 0), el("can_be_downloaded", 1),
            el("cp", 1), el("version_info", "高清"), el("tags", "%s %s" % (f["kind_text"], f["region_text"])),
            el("multi_episode_url", "http://catalogue.test/ep/%d?" % f["id"]),
            el("related_movie_url", "http://catalogue.test/movie/%d/rel.cxml" % f["id"]),
            el("intro", "《%s》（%s）是一部%d年的%s%s片。导演%s，主演%s。" % (
                f["title"], f["en"], f["year"], f["region_text"], f["kind_text"], f["director"], f["artist"])),
            el("score", "%.1f" % f["score"]), '<multi_episode_info per_return_count="%d"/>' % max(f["episodes"], 1)]
    return wrap("page", body, movie_id=f["id"], movie_type=2 if series else 1, display_type=1, is_finished=1, pic_mode=2)


def episode_list(f):
    n = f["episodes"]
    body = ['<multi_episodes total_count="%d" return_count="%d" total_page="1" current_page="1" start_index="1">' % (n, n)]
    for e in range(1, n + 1):
        urls = "".join(el("url_play", "http://v.test/%d/%d/%d.mp4" % (f["id"], e, lv), display_level=lv) +
                       el("url_download", "http://d.test/%d/%d/%d.mp4" % (f["id"], e, lv), display_level=lv) for lv in (1, 2))
        # A film's only episode has no title of its own: the player's head bar and the play
        # history name the film by its title alone.
        title = el("episode_title", "第%d集" % e) if n > 1 else ""
        body.append('<episode_info episode_index="%d">%s%s%s%s%s<part_info part_index="0">%s</part_info></episode_info>' % (
            e, title, el("short_intro", "第%d集" % e), el("date", "2012-%02d-%02d" % (1 + e % 12, 1 + e % 28)),
            el("trailertime", 0), el("url_episode_poster", "http://img.test/e/%d.jpg" % f["id"]), urls))
    body.append("</multi_episodes>")
    return wrap("page", body, movie_id=f["id"])


def comments(f):
    n = 3 + f["id"] % 4
    names = ["影迷小王", "night_owl", "看片达人", "Mei", "老李", "cinephile"]
    words = ["画面很美，节奏也好。", "Great story, worth a second watch.", "演员的表演很到位。",
             "结尾出人意料！", "Music and pictures fit well.", "值得一看。"]
    body = ['<moive_reviews total_count="%d" start_index="0" return_count="%d" total_page="1" current_page="1">' % (n, n)]
    for i in range(n):
        body.append('<review_info review_index="%d">%s%s%s%s%s%s</review_info>' % (
            i, el("review_title", "关于《%s》" % f["title"]), el("review_content", words[(f["id"] + i) % 6]),
            el("author", names[(f["id"] + i) % 6]), el("date", "2012-03-%02d" % (i + 1)), el("star", 3 + (f["id"] + i) % 3),
            el("recommend", i % 2)))
    body.append("</moive_reviews>")
    return wrap("page", body, movie_id=f["id"])


def related(f, table):
    same = [g for g in table if g["channel"] == f["channel"] and g["id"] != f["id"]]
    same.sort(key=lambda g: (g["kind"] != f["kind"], abs(g["id"] - f["id"])))
    same = same[:6]
    body = ['<related_movies total_count="%d" start_index="0" return_count="%d" total_page="1" current_page="1">' % (len(same), len(same)),
            el("title", "相关影片")]
    for g in same:
        body.append('<movie_info movie_id="%d">%s%s%s%s%s%s</movie_info>' % (
            g["id"], el("title", g["title"]), el("single_intro", g["en"]), el("url_poster", "http://img.test/p/%d.jpg" % g["id"]),
            el("url_poster_retina", "http://img.test/p/%d@2x.jpg" % g["id"]),
            el("url_movie_detail", "http://catalogue.test/movie/%d/detail.cxml" % g["id"]), el("score", "%.1f" % g["score"])))
    body.append("</related_movies>")
    return wrap("page", body, movie_id=f["id"])


def search_page(table):
    body = [el("url_query", "http://s.test/search?")]
    for i, (code, name) in enumerate([("all", "全部"), ("movie", "电影"), ("tv", "电视剧")]):
        body.append(el("type_info", name, code=code, url_value=i))
    hot = sorted(table, key=lambda f: (-f["hot"], f["id"]))[:8]
    newest = sorted(table, key=lambda f: (-f["year"], f["id"]))[:8]
    for fi, (text, films_) in enumerate((("热门搜索", hot), ("最新上线", newest))):
        movies = "".join('<movie_info movie_id="%d" movie_type="%d" total_episode_num="%d">%s%s</movie_info>' % (
            f["id"], 2 if f["episodes"] > 1 else 1, f["episodes"], el("title", f["title"]),
            el("url_movie_detail", "http://catalogue.test/movie/%d/detail.cxml" % f["id"])) for f in films_)
        body.append('<filter value="f%d" total_count="%d" start_index="0" return_count="%d" total_page="1" current_page="1">%s<sec_area>%s%s</sec_area></filter>' % (
            fi, len(films_), len(films_), el("filter_text", text), el("sec_title", text), movies))
    return wrap("page", body)


APPS = [("光影音乐", "Lumbra Music"), ("光影阅读", "Lumbra Books"), ("天气预报", "Weather"),
        ("旅行日记", "Travel Diary"), ("围棋大师", "Go Master"), ("拼图乐园", "Puzzle Park")]


def rmd_apps():
    body = []
    for pi, (cn, en) in enumerate((("精品推荐", "Picks"), ("游戏", "Games"))):
        apps = []
        for ai in range(3):
            n = pi * 3 + ai
            apps.append('<app_info app_id="%d">%s%s%s%s%s</app_info>' % (
                700 + n, el("title", APPS[n][0]), el("app_intro", APPS[n][1]), el("app_scheme", "lumbraapp%d://" % n),
                el("url_app_store", "http://web.test/app%d.html" % n), el("url_app_icon", "http://img.test/icon/%d.png" % n)))
        body.append('<page index="%d" selected="%d" en_title="%s" cn_title="%s" url="http://web.test/apps%d.html">%s</page>' % (
            pi, 1 if pi == 0 else 0, en, cn, pi, "".join(apps)))
    return wrap("ipadlumbra", body, en_title="Apps", cn_title="应用推荐")


def html(title, paragraphs):
    """A page of the demo's web site: a title and paragraphs of text (each a string, or a list
    of strings and (text, address) links)."""
    body = []
    for para in paragraphs:
        parts = [para] if isinstance(para, str) else para
        body.append("<p>%s</p>" % "".join(
            p if isinstance(p, str) else '<a href="%s">%s</a>' % (p[1], p[0]) for p in parts))
    return ("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>%s</title></head>"
            "<body>%s</body></html>" % (title, "".join(body)))


def web_page(name, films_):
    """The demo web site's page of that name ("festival.html", "apps0.html", "app3.html", ...),
    its addresses on the catalogue's hosts ("http://<name>.test/"); None for other names."""
    if name == "festival.html":
        picks = films_[:4]
        return html("影展专题 · 春季光影电影节", [
            "第一届春季光影电影节在线展映单元开幕。本周起，每天推荐一部展映影片，点击片名即可查看详情并在线观看。",
            ["展映片单："] + sum(([("《%s》" % f["title"], "vodlumbra://http://c.test/m/%d.xml" % f["id"]),
                               " "] for f in picks), []),
            ["更多内容：", ("展映日程", "http://web.test/festival_schedule.html"), " ",
             ("评审团介绍", "http://web.test/festival_jury.html")],
            "Spring Lumbra Film Festival: one screening a day, free to watch in the app.",
        ])
    if name == "festival_schedule.html":
        return html("展映日程", [
            "每日 10:00 更新当日展映影片，展映期为七天。",
            ["返回 ", ("影展专题", "http://web.test/festival.html")],
        ])
    if name == "festival_jury.html":
        return html("评审团介绍", [
            "评审团由五位导演、编剧与影评人组成，评选最佳影片、最佳导演与观众最爱三个奖项。",
            ["返回 ", ("影展专题", "http://web.test/festival.html")],
        ])
    m = re.fullmatch(r"apps(\d+)\.html", name)
    if m and int(m.group(1)) < 2:
        first = int(m.group(1)) * 3
        return html(("精品推荐", "游戏")[int(m.group(1))], [
            "%s：%s" % (APPS[n][0], APPS[n][1]) for n in range(first, first + 3)])
    m = re.fullmatch(r"app(\d+)\.html", name)
    if m and int(m.group(1)) < len(APPS):
        cn, en = APPS[int(m.group(1))]
        return html(cn, ["%s (%s)：应用商店页面。" % (cn, en)])
    return None


def write_docs(out):
    table = films()
    os.makedirs(out, exist_ok=True)
    docs = {"main_frame.cxml": main_frame(), "home_page_frame.cxml": home_page(table),
            "home_page_ads.xml": home_ads(), "recommend_app.cxml": rmd_apps(),
            "tab_%d.cxml" % (len(CHANNELS) + 1): search_page(table), "search_page_info.cxml": search_page(table),
            "video_ads.xml": wrap("ads", [], total_len=0, play_len=0),
            "invalid_ads.xml": wrap("ads", [], count=0),
            "loading_report.xml": wrap("root", [el("ad_other_tj_url", "http://tj.test/loading?id=1")]),
            "suggestions.xml": suggestions(table, ""), "search_page_result.cxml": search_result(table, ""),
            "movie_list.cxml": movie_list(select(table, "movie", "all", "all", "all", "hot"), 1)}
    for tab, *_ in CHANNELS:
        docs["tab_%d.cxml" % tab] = query_frame(tab, table)
    for f in table:
        docs["detail_%d.cxml" % f["id"]] = detail(f, table)
        docs["episode_list_%d.cxml" % f["id"]] = episode_list(f)
        docs["comments_%d.cxml" % f["id"]] = comments(f)
        docs["related_movie_list_%d.cxml" % f["id"]] = related(f, table)
    # The shared copies answer a film id that the table does not hold.
    for name in ("detail", "episode_list", "comments", "related_movie_list"):
        docs[name + ".cxml"] = docs["%s_%d.cxml" % (name, FIRST_ID)]
    for name, text in docs.items():
        with open(os.path.join(out, name), "w", encoding="utf-8") as f:
            f.write(text)
    with open(os.path.join(out, "films.json"), "w", encoding="utf-8") as f:
        json.dump(table, f, ensure_ascii=False)


# ---- Pictures -----------------------------------------------------------------------------------

def quote(text):
    return text.replace("\\", "\\\\").replace("'", "\u2019").replace(":", "\\:").replace(",", "\\,")


def picture(out, w, h, seed, lines, kind):
    """The ffmpeg input and filter of one picture: a gradient of the seed's colours and pattern,
    a darker band with the lines (text, font, size, colour) over it."""
    c0, c1 = COLOURS[seed % len(COLOURS)], COLOURS[(seed * 5 + 3) % len(COLOURS)]
    source = "gradients=s=%dx%d:c0=%s:c1=%s:type=%d:seed=%d" % (w, h, c0, c1, seed % 4, seed)
    filters = []
    if seed % 3 == 1:
        filters.append("drawgrid=w=%d:h=%d:t=2:c=white@0.15" % (w // 8, w // 8))
    elif seed % 3 == 2:
        filters.append("drawbox=x=0:y=%d:w=%d:h=%d:color=white@0.12:t=fill" % (h // 5, w, h // 6))
    band = sum(size + size // 3 for _, _, size, _ in lines) + 16
    # A poster's lines stand clear of its bottom eighth, where the lists lay their version
    # badge ("HD", "共12集") over the picture.
    top = (h - band) // 2 if kind == "big" else h - band - (h // 8 if kind == "poster" else 0)
    filters.append("drawbox=x=0:y=%d:w=%d:h=%d:color=black@0.5:t=fill" % (top, w, band))
    y = top + 8
    for text, font, size, colour in lines:
        x = "(w-tw)/2" if kind != "big" else "60"
        filters.append("drawtext=fontfile=%s:text='%s':fontsize=%d:fontcolor=%s:x=%s:y=%d" % (font, quote(text), size, colour, x, y))
        y += size + size // 3
    return ["-f", "lavfi", "-i", source], ["-vf", ",".join(filters), "-frames:v", "1", "-q:v", "3", out]


def make_pictures(folder):
    if os.path.isfile(os.path.join(folder, PICTURES_MARKER)):
        return
    # Runs side by side (tests, the tour's journeys) make the pictures once: the first holds the
    # lock, the others find the marker when they get it.
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.isfile(os.path.join(folder, PICTURES_MARKER)):
            make_pictures_locked(folder)


def make_pictures_locked(folder):
    table = films()
    jobs = []
    for d in ("img.test/p", "img.test/b", "img.test/e", "img.test/icon", "ad.test/b"):
        os.makedirs(os.path.join(folder, d), exist_ok=True)
    for f in table:
        s = f["id"] - FIRST_ID
        jobs.append(picture(os.path.join(folder, "img.test/p/%d.jpg" % f["id"]), 240, 336, s,
                            [(f["title"], CN_FONT, 30, "white"), (f["en"], LATIN_FONT, 15, "0xf0e0a0")], "poster"))
        if f["episodes"] > 1:
            jobs.append(picture(os.path.join(folder, "img.test/e/%d.jpg" % f["id"]), 336, 252, s + 7,
                                [(f["title"], CN_FONT, 26, "white"), ("剧照 · Still", CN_FONT, 14, "0xdddddd")], "still"))
    for f in table:
        if any(f["id"] in ids for ids in BIG_POSTERS):
            jobs.append(picture(os.path.join(folder, "img.test/b/%d.jpg" % f["id"]), 1024, 300, f["id"] % 11,
                                [(f["title"], CN_FONT, 56, "white"), (f["en"], LATIN_FONT, 28, "0xf0e0a0"),
                                 ("%s · %d · %s" % (f["kind_text"], f["year"], f["region_text"]), CN_FONT, 20, "0xdddddd")], "big"))
    jobs.append(picture(os.path.join(folder, "ad.test/b/0.jpg"), 1024, 300, 4,
                        [("光影电影节", CN_FONT, 56, "white"), ("Lumbra Film Festival", LATIN_FONT, 28, "0xf0e0a0")], "big"))
    for n, (cn, en) in enumerate(APPS):
        jobs.append(picture(os.path.join(folder, "img.test/icon/%d.png" % n), 114, 114, n + 2,
                            [(cn[:2], CN_FONT, 28, "white")], "icon"))
    # A few pictures a process: ffmpeg's start is most of the cost.
    batches = [jobs[i:i + 8] for i in range(0, len(jobs), 8)]

    def run(batch):
        cmd = ["ffmpeg", "-v", "error", "-y"]
        for inputs, _ in batch:
            cmd += inputs
        for i, (_, outputs) in enumerate(batch):
            cmd += ["-map", "%d:v" % i] + outputs
        subprocess.check_call(cmd)

    with ThreadPoolExecutor(max_workers=4) as pool:
        list(pool.map(run, batches))
    open(os.path.join(folder, PICTURES_MARKER), "w").close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out")
    ap.add_argument("--pictures")
    a = ap.parse_args()
    if a.out:
        write_docs(a.out)
    if a.pictures:
        make_pictures(a.pictures)


if __name__ == "__main__":
    main()
