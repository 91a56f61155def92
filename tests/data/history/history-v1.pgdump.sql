--
-- PostgreSQL database dump
--

\restrict uwBxfhihTRGXb0Ko8mzJriU4iY6IM8c8f21KMYnZGhK8RC45dviLdWdxPBPRxtn

-- Dumped from database version 15.18 (Debian 15.18-0+deb12u1)
-- Dumped by pg_dump version 15.18 (Debian 15.18-0+deb12u1)

SET statement_timeout = 0;
SET lock_timeout = 0;
SET idle_in_transaction_session_timeout = 0;
SET client_encoding = 'UTF8';
SET standard_conforming_strings = on;
SELECT pg_catalog.set_config('search_path', '', false);
SET check_function_bodies = false;
SET xmloption = content;
SET client_min_messages = warning;
SET row_security = off;

SET default_tablespace = '';

SET default_table_access_method = heap;

--
-- Name: kv318_history; Type: TABLE; Schema: public; Owner: kv318
--

CREATE TABLE public.kv318_history (
    id uuid NOT NULL,
    state text NOT NULL,
    started timestamp with time zone NOT NULL,
    ended timestamp with time zone,
    ms bigint NOT NULL,
    station text NOT NULL,
    unit text NOT NULL,
    operation text NOT NULL,
    image_sha256 text NOT NULL,
    settings_sha256 text NOT NULL,
    firmware_before text,
    version_before integer,
    firmware_after text,
    version_after integer,
    ok boolean NOT NULL,
    error text NOT NULL,
    tool_version text NOT NULL,
    received timestamp with time zone DEFAULT now() NOT NULL,
    updated timestamp with time zone DEFAULT now() NOT NULL,
    CONSTRAINT kv318_history_state_check CHECK ((state = ANY (ARRAY['running'::text, 'completed'::text, 'interrupted'::text])))
);


ALTER TABLE public.kv318_history OWNER TO kv318;

--
-- Name: kv318_schema; Type: TABLE; Schema: public; Owner: kv318
--

CREATE TABLE public.kv318_schema (
    version integer NOT NULL
);


ALTER TABLE public.kv318_schema OWNER TO kv318;

--
-- Data for Name: kv318_history; Type: TABLE DATA; Schema: public; Owner: kv318
--

INSERT INTO public.kv318_history VALUES ('0768af52-f899-4cba-a6bb-bba61664c60b', 'completed', '2025-01-01 09:00:00+00', '2025-01-01 09:00:06.4+00', 6350, 'line-1', '0x00000101', 'update', 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa', '', 'application', 1, 'application', 2, true, '', '1.0.0', '2026-12-17 03:37:09.330801+00', '2026-12-17 03:37:09.338617+00');
INSERT INTO public.kv318_history VALUES ('93f06392-c102-416c-b391-b793fccc71a4', 'completed', '2025-01-01 09:00:07.4+00', '2025-01-01 09:00:07.6+00', 180, 'line-1', '/dev/hidraw3', 'settings-load', '', 'bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb', 'application', 1, 'bootloader', 3, false, 'SYS.TEMP_DELAY read back 3, not 30', '1.0.0', '2026-12-17 03:37:09.354614+00', '2026-12-17 03:37:09.354614+00');
INSERT INTO public.kv318_history VALUES ('0573c190-f350-4a7b-94b3-a6b973099a60', 'interrupted', '2025-01-01 09:00:08.6+00', '2025-01-01 09:00:11.6+00', 2990, 'line-1', '0x00000102', 'update', 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa', '', 'application', 1, NULL, NULL, false, 'interrupted', '1.0.0', '2026-12-17 03:37:09.36338+00', '2026-12-17 03:37:09.36338+00');
INSERT INTO public.kv318_history VALUES ('3a5f5fed-07a2-4818-851a-00456b08d620', 'running', '2025-01-01 09:00:12.6+00', NULL, 0, 'line-1', '0x00000103', 'station', 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa', 'bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb', 'application', 1, NULL, NULL, false, '', '1.0.0', '2026-12-17 03:37:09.368008+00', '2026-12-17 03:37:09.368008+00');
INSERT INTO public.kv318_history VALUES ('1e550796-f707-4b57-9f94-040489752c42', 'running', '2025-01-01 09:00:13.6+00', NULL, 0, 'line-1', '0x00000104', 'station', 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa', 'bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb', 'application', 1, NULL, NULL, false, '', '1.0.0', '2026-12-17 03:37:09.372657+00', '2026-12-17 03:37:09.372657+00');


--
-- Data for Name: kv318_schema; Type: TABLE DATA; Schema: public; Owner: kv318
--

INSERT INTO public.kv318_schema VALUES (1);


--
-- Name: kv318_history kv318_history_pkey; Type: CONSTRAINT; Schema: public; Owner: kv318
--

ALTER TABLE ONLY public.kv318_history
    ADD CONSTRAINT kv318_history_pkey PRIMARY KEY (id);


--
-- Name: kv318_history_started; Type: INDEX; Schema: public; Owner: kv318
--

CREATE INDEX kv318_history_started ON public.kv318_history USING btree (started);


--
-- Name: kv318_history_unit; Type: INDEX; Schema: public; Owner: kv318
--

CREATE INDEX kv318_history_unit ON public.kv318_history USING btree (unit, started);


--
-- PostgreSQL database dump complete
--

\unrestrict uwBxfhihTRGXb0Ko8mzJriU4iY6IM8c8f21KMYnZGhK8RC45dviLdWdxPBPRxtn

