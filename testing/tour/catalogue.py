"""What the journeys assume of the catalogue stand-in (testing/catalogue_fixture) and of the
client's screens: every place, path and word they rely on, in one file, so a richer demo
catalogue or a moved button changes this file alone. Coordinates are window points (the window
is 1024x768 at the top left of the X screen)."""

# The stand-in's documents that a start asks for.
MAIN_FRAME = "/xml3_7/main_frame.cxml"
HOME_TAB = "/catalogue.test/xml/tab_0.cxml"
SEARCH_PATH = "/s.test/search"
SUGGEST_PATH = "/Ipad_word_relate"
MOVIE_LIST = "/c.test/q"
DETAIL_PREFIXES = ("/c.test/m/", "/catalogue.test/movie/")

# The word typed on the search page (the stand-in's titles are made of these words).
SEARCH_WORD = "Night"

# ---- the main window
CHANNEL_TABS = [(115, 732), (274, 732), (433, 732), (592, 732)]  # the stand-in's four channels
OFFLINE_TAB = (724, 732)   # 离线空间
LAN_TAB = (818, 732)       # 电脑共享
LOCAL_TAB = (912, 732)     # 本地视频
INFO_BUTTON = (994, 732)
MAIN_LOGO = (30, 46)
MAIN_LOGO_BOX = (8, 26, 160, 68)  # the "Lumbra HD" wordmark
SEARCH_BUTTON = (840, 46)  # 搜索影片
HISTORY_BUTTON = (950, 46)  # 播放记录
MAIN_PAGE_BOX = (0, 80, 1024, 690)  # where a channel's page draws
CAROUSEL_BOX = (0, 74, 1024, 380)  # the home page's turning pictures
HEAD_BOX = (0, 20, 1024, 72)  # the window's head: the main window's or another page's
HISTORY_PANEL_BOX = (790, 70, 1020, 550)  # the play history's dark panel
CAROUSEL_PICTURE_BOX = (40, 100, 980, 300)  # the carousel's picture above its strip
HOME_ROW_FILMS = (70, 399)   # 热播电影
HOME_ROW_SERIES = (181, 399)  # 热门剧集
HOME_ROW_ANIME = (293, 399)   # 动漫精选
HOME_ROW_WEB = (404, 399)     # 影展专题: a link to the in-app web page
WEB_PAGE_PATH = "/web.test/festival.html"
WEB_TEXT_BOX = (0, 90, 1000, 400)  # the web page's text, below the return button
WEB_TITLE_BOX = (78, 28, 480, 58)  # its title, right of the button
WEB_BUTTON_CLEAR_BOX = (56, 22, 76, 90)  # between the button's picture and the title
WEB_BACK = (30, 53)
WEB_FILM_LINK = (135, 122)  # the festival page's first film: 《长安往事》
WEB_FILM_PATH = "/c.test/m/1001"

BOTTOM_LINE_Y = 698  # the line along the bottom bar's top edge

# ---- pages with a head bar (local library, LAN library, offline space)
BACK_BUTTON = (30, 53)

# ---- the local library
LOCAL_LOGIN_BUTTON = (640, 53)     # 登录
LOCAL_WIFI_BUTTON = (830, 53)      # 电脑文件传输
LOCAL_LIST_BOX = (0, 90, 1024, 700)
LOCAL_EMPTY_TEXT_BOX = (280, 380, 740, 405)  # "暂无影片，..." while the library is empty

# ---- the information window
INFO_TABS = [(222, 143), (366, 143), (510, 143), (654, 143), (798, 143)]
INFO_TEXT_BOX = (150, 170, 880, 640)
INFO_CANCEL = (821, 668)
INFO_WINDOW_BOX = (112, 104, 912, 700)

# ---- the version prompt that a start can bring (the stand-in names the asking version)
VERSION_PROMPT_KEEP = (609, 434)  # 使用旧版

# ---- the Wi-Fi transfer window
WIFI_PORTS = range(15642, 15642 + 32)
WIFI_CLOSE = (830, 114)  # 关闭
WIFI_LOG_BOX = (154, 488, 870, 712)  # the transfer log: one row a file
LOCAL_ROW_BOX = (10, 100, 260, 300)  # the library's first film
LOCAL_FIRST_ROW = (85, 190)  # the library's first row, a film or an archive
LOCAL_THIRD_ROW_BOX = (350, 100, 480, 300)  # the third entry of a row
LOCAL_EDIT_BUTTON = (958, 53)  # 删除: the edit mode's switch
LOCAL_FIRST_DELETE = (30, 111)  # the first cell's "X" in edit mode
LOCAL_FIRST_CONFIRM = (85, 302)  # the first cell's 确认删除 once its "X" was tapped
MSG_WND_BOX = (370, 320, 654, 468)  # a message window ("提示" / "解压完成", "警告" / "解压失败")
MSG_WND_OK = (509, 430)  # its one button, 确定
LOCAL_LOGIN_BUTTON_BOX = (600, 37, 680, 69)

# ---- the LAN library
LAN_EMPTY_BOX = (250, 340, 780, 500)  # "当前网内没有找到可连接的电脑" and its three buttons
LAN_REFRESH = (903, 52)  # 刷新
LAN_NOTICE_BOX = (862, 80, 1018, 120)  # the "使用USB直接传输" bubble a sweep without a PC shows
LAN_FIRST_PC = (148, 190)          # the host window's first PC
LAN_FIRST_PC_BOX = (67, 115, 229, 265)
LAN_FIRST_FILE = (76, 159)         # the PC's file list: the first file's poster
LAN_FILE_LIST_BOX = (20, 118, 144, 243)  # the first file's cell
LAN_DIALOG_PLAY = (436, 491)       # the file's operation window: 在线播放
LAN_DIALOG_DOWNLOAD = (576, 491)   # 下载
LAN_DIALOG_BOX = (206, 241, 818, 566)
LAN_RESULT_CLOSE = (436, 491)      # the download's result window: 继续浏览

# ---- the login dialog
LOGIN_ACCOUNT = (565, 384)
LOGIN_PASSWORD = (565, 428)
LOGIN_DIALOG_BOX = (201, 235, 813, 590)
LOGIN_PASSWORD_BOX = (404, 412, 728, 444)
LOGIN_SUBMIT = (385, 505)
LOGIN_CANCEL = (724, 300)

# ---- the offline space
OFFLINE_LOGIN_BOX = (605, 180, 1004, 580)
CHANNEL_BAR_BOX = (36, 712, 960, 754)

# ---- the search page
SEARCH_FIELD = (440, 166)
SEARCH_FIELD_BOX = (290, 144, 594, 190)
SEARCH_GO_BOX = (652, 148, 736, 186)  # 搜索
SEARCH_RESULTS_BOX = (0, 220, 1024, 700)
SUGGESTION_FIRST = (370, 216)  # the suggestion list's first row
SUGGESTION_FIRST_BOX = (270, 206, 560, 226)
SEARCH_RESULT_BACK = (34, 56)  # the results page's return button
SEARCH_FIRST_RESULT = (106, 240)
SEARCH_FIRST_RESULT_BOX = (48, 156, 164, 320)

# ---- channel pages (category lists) and the detail page
FILM_CHANNEL = CHANNEL_TABS[1]  # 电影: films of one episode
TV_CHANNEL = CHANNEL_TABS[2]    # 电视剧: series of 12 episodes
LIST_CHANNEL = CHANNEL_TABS[3]  # 动漫: shown as a list
LIST_ROW_LINE_SEARCH = (54, 425, 455)  # x and the rows where the line under its first row lies
CATEGORY_FIRST_POSTER = (127, 335)
CATEGORY_FIRST_POSTER_BOX = (67, 251, 187, 419)
CATEGORY_LIST_BOX = (0, 240, 1024, 690)
CATEGORY_SCROLL_DRAG = (500, 640, 500, 300)
FILTER_KIND = (207, 100)       # the first kind after 全部
FILTER_ALL_KINDS = (149, 100)  # 全部
FILTER_ALL_KINDS_CODE = "_tall_"  # every kind, in the list's address
DETAIL_BACK = (45, 46)         # 返回
DETAIL_BACK_FILL = [(12, 45), (30, 50), (50, 45)]  # inside the grey 返回 button, beside its arrow
DETAIL_POSTER_BOX = (20, 90, 140, 258)
DETAIL_BUTTONS_BOX = (20, 270, 410, 305)  # 播放, 下载, 影评, 详细介绍
DETAIL_PLAY_BUTTON = (65, 287)
DETAIL_DOWNLOAD_BUTTON = (165, 287)
DETAIL_EPISODES_BOX = (16, 328, 176, 428)  # a series' first episode
DETAIL_FIRST_EPISODE = (96, 378)
DETAIL_CAST_VALUE_BOX = (198, 148, 250, 164)  # right after "主演 :"
DETAIL_GRID_RIGHT_BOX = (704, 335, 720, 420)  # the fourth episode's picture, at the frame's right
DETAIL_GRID_EMPTY = (300, 755)  # the episode frame below its rows
DETAIL_EPISODE_10 = (268, 658)  # the grid's third row: 第9集 to 第12集
DETAIL_EPISODE_11 = (440, 658)
EPISODE_SECONDS = 40  # the stand-in's films

# ---- saving a film (the save dialog over the detail page, then the library)
SAVE_PATH = "/d.test/"  # the films' download addresses
SAVE_DIALOG_BOX = (220, 160, 810, 480)
SAVE_DIALOG_TEXT_BOX = (220, 290, 810, 420)
SAVE_CONFIRM = (514, 462)     # 确定 of the save dialog
SAVE_BODY_BOX = (240, 470, 440, 495)  # the save dialog's body under its button
SAVE_FOOT_BOX = (240, 503, 440, 540)  # its foot
SEARCH_CLEAR_SLOT_BOX = (600, 130, 632, 165)  # the clear button's place, the box empty
SEARCH_PAGE_GREY = (200, 166)
OFFLINE_FIELD_END = (968, 982, (300, 350))  # right of the login fields' edits: x range, rows
SAVE_VIEW_TASKS = (578, 462)  # 查看任务 of the added notice
LOCAL_FIRST_POSTER_BOX = (32, 114, 142, 272)  # the first film's poster in the library
LOCAL_ROW_SIZE_BOX = (20, 306, 170, 318)  # "1MB/4MB" under the first film, then "4MB"
LOCAL_ROW_STATE_BOX = (112, 108, 142, 136)  # the first film's state mark (red when failed)
SIZE_DONE_WIDTH = 36

# ---- the player
LOCAL_FIRST_FILM = (75, 190)  # the library's first poster
PLAYER_BACK = (36, 46)
PLAYER_HEAD = (500, 60)  # dark on the player, light on the pages behind it
PLAYER_SIDE = (6, 400)   # black beside the video, light on the pages
PLAYER_VIDEO_TAP = (500, 400)
PLAYER_CONTROLS_BOX = (0, 660, 1024, 768)
PLAYER_VIDEO_BOX = (0, 100, 1024, 640)
PLAYER_LOGO_BOX = (30, 80, 180, 120)  # the video logo, at (30, 80) of the video window
PLAYER_STILL_BOX = (0, 120, 940, 630)  # the video without the popups at its right
PLAYER_TIME_BOX = (880, 686, 1004, 700)  # "00:00:05/00:00:40"
PLAYER_TIME_POSITION_BOX = (882, 686, 938, 700)
PLAYER_TIME_LENGTH_BOX = (944, 686, 1000, 700)
PLAYER_TRACK_MIDDLE = (507, 670)  # the progress bar's middle
PLAYER_TRACK_ENDS = (24, 998)  # the x of the film's start and end on the progress bar
PLAYER_TITLE_BOX = (440, 36, 600, 58)  # "星河密码 第1集" in the head bar
PLAYER_PLAY = (511, 738)
PLAYER_BAR_EMPTY = (300, 738)  # the control bar between its buttons
PLAYER_VOLUME_BUTTON = (848, 738)  # 音量
PLAYER_VOLUME_POPUP_BOX = (955, 270, 1020, 560)
PLAYER_VOLUME_TEXT_BOX = (956, 270, 1022, 290)
PLAYER_VOLUME_MINUS = (989, 515)
HISTORY_FIRST_ROW = (900, 140)
HISTORY_ROWS_BOX = (790, 100, 1020, 200)  # plain dark while the history is empty
HISTORY_FIRST_TITLE_BOX = (801, 120, 980, 142)  # the first row's film title
HISTORY_FIRST_STATE_BOX = (801, 145, 980, 164)  # its "观看至..." or "已播完"
HISTORY_TITLE_ONCE_WIDTH = 90  # a title of four characters, once

# The message box of a push message (one button) in the screen's middle.
ALERT_BODY_CORNERS = ((378, 372), (646, 372), (378, 460), (646, 460))
ALERT_TEXT_BOX = (380, 376, 640, 398)
ALERT_OK = (509, 429)
